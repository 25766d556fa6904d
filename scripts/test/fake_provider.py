#!/usr/bin/env python3
"""A fake of the four AI providers' APIs, for tests that run the program unchanged against it.

Usage: fake_provider.py CERT KEY LOG [PORT]
Serves HTTPS on 127.0.0.1:PORT (443 by default) with CERT and KEY, and prints "READY" once it listens. It
tells the providers apart by the Host header and answers each one's model-list request with a list shaped as
that provider's API answers, and each one's analysis request (Gemini's generateContent, the chat
completions of OpenAI and Mistral, Anthropic's messages) with an answer in that provider's documented shape.
Every request is appended to LOG as one JSON line before it is answered:
{"method", "host", "target", "headers": [[name, value], ...]}, with "body" (the JSON request body) for an
analysis request.

The API key of the request (x-goog-api-key, x-api-key, or Authorization: Bearer) chooses the answer, so a
test picks a failure by the key it stores:
  ...status<NNN>...   status NNN with an error body as the provider sends it
  ...hang...          no answer until the client leaves
  ...close...         the connection is closed without an answer
  ...garbage...       200 with a body that is not JSON
  ...nothing...       200 with a list in which no model can read photos
  ...retry<N>...      with status429: a Retry-After header of N seconds
Analysis requests also know:
  ...refusal...       the provider's refusal
  ...cutoff...        an answer cut off at the output limit
  ...nonjson...       an answer whose text is not JSON
Any other key gets the provider's list, or a verdict as the answer text of an analysis (1200 input and 80
output tokens). Any other request gets 404.
"""

import json
import re
import sys
import threading

# No __pycache__ beside the sources: a test run, often as root, leaves the clone as it found it.
sys.dont_write_bytecode = True
from tls_test_server import LOST, TlsHandler, https_server

def capable(chat, vision):
    return {"completion_chat": chat, "completion_fim": False, "function_calling": chat, "fine_tuning": False,
            "vision": vision, "classification": False}


def gemini_model(name, label, methods=("generateContent", "countTokens")):
    return {"name": "models/" + name, "version": "001", "displayName": label,
            "description": label + ".", "inputTokenLimit": 1048576, "outputTokenLimit": 65536,
            "supportedGenerationMethods": list(methods), "temperature": 1, "topP": 0.95, "topK": 64}


def openai_model(model_id, created, owner="system"):
    return {"id": model_id, "object": "model", "created": created, "owned_by": owner}


def anthropic_model(model_id, label, supported=True, lifecycle=None):
    model = {"type": "model", "id": model_id, "display_name": label, "created_at": "2026-03-01T00:00:00Z",
             "capabilities": {"image_input": {"supported": supported}}}
    if lifecycle:
        model["lifecycle"] = lifecycle
    return model


def mistral_model(model_id, capabilities, created=1760000000):
    return {"id": model_id, "object": "model", "created": created, "owned_by": "mistralai",
            "capabilities": capabilities, "name": model_id, "description": "", "max_context_length": 131072,
            "aliases": [], "deprecation": None, "default_model_temperature": 0.3, "type": "base"}


LISTS = {
    "generativelanguage.googleapis.com": {
        "models": [
            gemini_model("embedding-001", "Embedding 001", ["embedContent"]),
            gemini_model("gemini-2.5-flash", "  Gemini 2.5 Flash  "),
            gemini_model("gemini-2.5-pro", "Gemini 2.5 Pro"),
            gemini_model("gemini-2.5-flash-lite", "Gemini 2.5 Flash-Lite"),
            gemini_model("gemini-2.5-flash-preview-tts", "Gemini 2.5 Flash Preview TTS"),
            gemini_model("gemini-2.0-flash-001", "Gemini 2.0 Flash 001"),
            gemini_model("gemini-2.5-flash-image", "Nano Banana"),
            gemini_model("gemini-embedding-001", "Gemini Embedding 001", ["embedContent", "countTextTokens"]),
            gemini_model("gemma-3-27b-it", "Gemma 3 27B"),
            gemini_model("gemini-3.1-flash-lite", "Gemini 3.1 Flash-Lite"),
            gemini_model("gemini-4-hydrogen", "Gemini 4 Hydrogen"),
            gemini_model("gemini-2.5-flash-preview-05-20", "Gemini 2.5 Flash Preview 05-20"),
        ],
        "nextPageToken": "Chxtb2RlbHMvZ2VtaW5pLTIuNS1mbGFzaA==",
    },
    "api.openai.com": {
        "object": "list",
        "data": [
            openai_model("gpt-4o-audio-preview", 1727460443),
            openai_model("gpt-5-mini", 1754425928),
            openai_model("davinci-002", 1692634301),
            openai_model("gpt-4.1-mini", 1744318173),
            openai_model("gpt-5", 1754425777),
            openai_model("text-embedding-3-large", 1705953180),
            openai_model("o1-mini", 1725649008),
            openai_model("gpt-4o", 1715367049),
            openai_model("gpt-5-pro", 1759469707),
            openai_model("gpt-4.1", 1744318173),
            openai_model("o3", 1744225308),
            openai_model("dall-e-3", 1698785189),
            openai_model("chatgpt-4o-latest", 1723515131),
            openai_model("gpt-4o-mini-2024-07-18", 1721172717),
            openai_model("gpt-6.1-terra", 1790000000),
            openai_model("o4-mini-deep-research", 1749685485),
            openai_model("whisper-1", 1677532384, "openai-internal"),
        ],
    },
    "api.anthropic.com": {
        "data": [
            anthropic_model("claude-opus-5-5-20260301", "Claude Opus 5.5"),
            anthropic_model("claude-sonnet-5-5", "Claude Sonnet 5.5"),
            anthropic_model("claude-sonnet-5-5-20260115", "Claude Sonnet 5.5 (2026-01-15)"),
            anthropic_model("claude-embed-1", "Claude Embed 1", supported=False),
            anthropic_model("claude-3-opus-20240229", "Claude Opus 3", lifecycle="retired"),
            anthropic_model("claude-opus-4-1", "Claude Opus 4.1"),
            anthropic_model("claude-haiku-5-5", "Claude Haiku 5.5"),
        ],
        "has_more": False,
        "first_id": "claude-opus-5-5-20260301",
        "last_id": "claude-haiku-5-5",
    },
    "api.mistral.ai": {
        "object": "list",
        "data": [
            mistral_model("pixtral-large-latest", capable(True, True)),
            mistral_model("mistral-small-latest", capable(True, True)),
            mistral_model("codestral-latest", capable(True, False)),
            mistral_model("mistral-medium-latest", capable(True, True)),
            mistral_model("mistral-embed", capable(False, False)),
            mistral_model("mistral-medium-2508", capable(True, True)),
            mistral_model("mistral-ocr-latest", {"vision": True, "ocr": True}),
            mistral_model("mistral-small-2506", capable(True, True)),
        ],
    },
}

# Lists of the same shapes in which no model can read photos.
NOTHING_USABLE = {
    "generativelanguage.googleapis.com": {"models": [gemini_model("text-embedding-004", "Text Embedding 004",
                                                                  ["embedContent"])]},
    "api.openai.com": {"object": "list", "data": [openai_model("whisper-1", 1677532384)]},
    "api.anthropic.com": {"data": [anthropic_model("claude-embed-1", "Claude Embed 1", supported=False)],
                          "has_more": False},
    "api.mistral.ai": {"object": "list", "data": [mistral_model("mistral-embed", capable(False, False))]},
}

LIST_TARGETS = {
    "generativelanguage.googleapis.com": "/v1beta/models?pageSize=1000",
    "api.openai.com": "/v1/models",
    "api.anthropic.com": "/v1/models?limit=1000",
    "api.mistral.ai": "/v1/models",
}

log_path = ""
log_lock = threading.Lock()


def request_key(headers):
    for name in ("x-goog-api-key", "x-api-key"):
        if headers.get(name):
            return headers[name]
    authorization = headers.get("Authorization") or ""
    return authorization[len("Bearer "):] if authorization.startswith("Bearer ") else ""


def error_body(host, status):
    if host == "generativelanguage.googleapis.com":
        return {"error": {"code": status, "message": "API key not valid. Please pass a valid API key.",
                          "status": "INVALID_ARGUMENT"}}
    if host == "api.anthropic.com":
        return {"type": "error", "error": {"type": "authentication_error", "message": "invalid x-api-key"}}
    return {"error": {"message": "Incorrect API key provided.", "type": "invalid_request_error",
                      "code": "invalid_api_key"}}


VERDICT = {"criteriaMatch": "respecte", "criteriaExplanation": "La veste correspond à la demande.",
           "riskScore": 12, "confidence": "élevée", "summary": "Veste en bon état, photos nettes.",
           "signals": [], "checks": ["Demander la taille exacte."]}


def is_analysis(host, method, target):
    if method != "POST":
        return False
    if host == "generativelanguage.googleapis.com":
        return target.startswith("/v1beta/models/") and target.endswith(":generateContent")
    if host == "api.anthropic.com":
        return target == "/v1/messages"
    return host in ("api.openai.com", "api.mistral.ai") and target == "/v1/chat/completions"


def analysis_body(host, model, key):
    """The answer to an analysis request, in the provider's own shape."""
    text = json.dumps(VERDICT, ensure_ascii=False)
    finish = "done"
    if "nonjson" in key:
        text = "Voici mon avis : la veste semble authentique."
    elif "cutoff" in key:
        text, finish = text[:40], "cut"
    elif "refusal" in key:
        text, finish = "", "refused"
    if host == "generativelanguage.googleapis.com":
        if finish == "refused":
            return {"promptFeedback": {"blockReason": "SAFETY"},
                    "usageMetadata": {"promptTokenCount": 1200, "totalTokenCount": 1200}, "modelVersion": model}
        return {"candidates": [{"content": {"parts": [{"text": text}], "role": "model"},
                                "finishReason": "MAX_TOKENS" if finish == "cut" else "STOP", "index": 0}],
                "usageMetadata": {"promptTokenCount": 1200, "candidatesTokenCount": 80, "totalTokenCount": 1280},
                "modelVersion": model}
    if host == "api.anthropic.com":
        stop = {"done": "end_turn", "cut": "max_tokens", "refused": "refusal"}[finish]
        content = [{"type": "text", "text": text}] if text else []
        return {"id": "msg_01Test", "type": "message", "role": "assistant", "model": model, "content": content,
                "stop_reason": stop, "stop_sequence": None, "usage": {"input_tokens": 1200, "output_tokens": 80}}
    message = {"role": "assistant", "content": text or None}
    if host == "api.openai.com":
        message["refusal"] = "Je ne peux pas aider avec cette demande." if finish == "refused" else None
    return {"id": "chatcmpl-test", "object": "chat.completion", "created": 1760000000, "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": "length" if finish == "cut" else "stop"}],
            "usage": {"prompt_tokens": 1200, "completion_tokens": 80, "total_tokens": 1280}}


class Handler(TlsHandler):
    def do_GET(self):
        host = self.headers.get("Host", "")
        record = {"method": self.command, "host": host, "target": self.path,
                  "headers": [[k, v] for k, v in self.headers.items()]}
        analysis = is_analysis(host, self.command, self.path)
        body = {}
        if analysis:
            raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            body = json.loads(raw)
            record["body"] = body
        with log_lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")

        if LIST_TARGETS.get(host) != self.path and not analysis:
            self.reply(404, {"error": "not found"})
            return
        key = request_key(self.headers)
        status = re.search(r"status(\d{3})", key)
        retry = re.search(r"retry(\d+)", key)
        if status:
            self.reply(int(status.group(1)), error_body(host, int(status.group(1))),
                       {"Retry-After": retry.group(1)} if retry else {})
        elif "hang" in key:
            self.wait_for_client()
        elif "close" in key:
            self.close_connection = True
        elif "garbage" in key:
            self.send_bytes(200, b"<html>Service Unavailable</html>", "text/html")
        elif analysis:
            model = body.get("model") or self.path[len("/v1beta/models/"):].split(":")[0]
            self.reply(200, analysis_body(host, model, key))
        elif "nothing" in key:
            self.reply(200, NOTHING_USABLE[host])
        else:
            self.reply(200, LISTS[host])

    do_POST = do_PUT = do_DELETE = do_GET

    def reply(self, status, body, headers=None):
        self.send_bytes(status, json.dumps(body).encode(), "application/json; charset=utf-8", headers)

    def send_bytes(self, status, body, content_type, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_client(self):
        self.close_connection = True
        try:
            while self.rfile.read(4096):
                pass
        except LOST:
            pass


def main():
    global log_path
    cert, key, log_path = sys.argv[1:4]
    port = int(sys.argv[4]) if len(sys.argv) > 4 else 443
    server = https_server(("127.0.0.1", port), Handler, cert, key)
    print("READY", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
