#include "analysis/submission.hpp"

#include "analysis/analysis_world.hpp"
#include "analysis/input.hpp"
#include "checkout/stored_traces.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kr::test {
namespace {

constexpr std::string_view kLink = "https://www.vinted.fr/items/77-pull";
constexpr std::uint64_t kDay = 86'400'000;

// The door as analysis.submit asks it, with the listing input built from the entry.
Result<void> admit(const Json& entry) {
  return admit_listing(entry, build_listing_input(entry));
}

class SubmissionTest : public AnalysisWorld {
 protected:
  SubmissionTest() {
    // The worker started by a submission finds a pause and only schedules its wake-up.
    relay_->storage["aiAfter"] = kNoon + kDay;
    // Its clean-up of an earlier process is not under test here.
    state_->first_pass_done = true;
  }

  Json listing(std::string_view members = "") {
    std::string text = R"({"url":")" + std::string(kLink) + R"(","title":"Pull","price":25,"photoUrls":[")" +
                       photo_url(1) + "\"]";
    if (!members.empty()) text += "," + std::string(members);
    return json_literal(text + "}");
  }

  // The reply, and whether a worker pass ran after it.
  std::string submit(const Json& entry, bool manual = false) {
    const std::size_t gets = relay_->gets.size();
    auto task = spawn(io_.get_executor(), request_ai_analysis(state_, build_listing_input(entry), manual));
    poll();
    std::optional<TaskResult<JsonObject>> reply;
    auto read = [&]() -> boost::asio::awaitable<void> { reply = co_await task.wait(); };
    auto reader = spawn(io_.get_executor(), read());
    poll();
    worker_started_ = relay_->gets.size() - gets > 1;
    return reply && *reply ? write_json(**reply) : "<none>";
  }

  std::string fingerprint(std::string_view provider_members = "") {
    const Json config = relay_->storage["aiConfig"];
    auto input = build_analysis_input(listing(provider_members), config);
    return criteria_fingerprint(*input, resolve_ai_setup(*secrets_, config));
  }

  void store_result(std::string_view members) {
    relay_->storage["aiResults"] = JsonObject{{kLink, json_literal("{" + std::string(members) + "}")}};
  }

  // What the arming is told of the listing: the fingerprint it would be queued under for an analysis
  // that comes soon, or none.
  std::optional<std::string> outlook() {
    std::optional<std::string> out;
    auto read = [&]() -> boost::asio::awaitable<void> {
      out = co_await queue_outlook(state_, *build_listing_input(listing()), false);
    };
    run_task(read());
    return out;
  }

  bool worker_started_ = false;
};

TEST_F(SubmissionTest, RefusalsWriteNothingAndStartNothing) {
  // Link first: even with the AI off, and before any lock or storage access.
  for (std::string_view entry : {"null", "[]", R"({"url":"https://example.com/items/1"})"}) {
    EXPECT_EQ(submit(json_literal(entry)), R"({"ok":false,"error":"Lien de capture invalide."})") << entry;
  }
  EXPECT_TRUE(relay_->gets.empty());

  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"Active l’IA dans Réglages."})");
  EXPECT_FALSE(worker_started_);
  enable_ai("gemini", R"("enabled":1)");
  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"Active l’IA dans Réglages."})");

  enable_ai("gemini");
  relay_->fail_get = true;
  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"Analyse non enregistrée : lecture impossible"})");
  relay_->fail_get = false;
  relay_->fail_set = true;
  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"Analyse non enregistrée : extension déconnectée"})");
  EXPECT_FALSE(worker_started_);
  EXPECT_EQ(stored("aiQueue"), "absent");
  EXPECT_FALSE(state_->settings_lock.is_locked());
}

TEST_F(SubmissionTest, AListingIsQueuedOnceAndStartsTheWorker) {
  enable_ai("gemini");
  EXPECT_EQ(submit(listing()), R"({"ok":true})");
  EXPECT_TRUE(worker_started_);
  const Json queue = relay_->storage["aiQueue"];
  ASSERT_EQ(queue.as_array().size(), 1u);
  const Json& entry = queue.as_array()[0];
  EXPECT_EQ(json_text(member(entry, "fingerprint")), fingerprint());
  EXPECT_EQ(json_text(member(entry, "state")), "pending");
  EXPECT_FALSE(entry.as_object().contains("manual"));
  EXPECT_EQ(write_json(member(relay_->storage["aiResults"], kLink)),
            R"({"state":"pending","at":1773144000000,"message":"Analyse en attente"})");

  EXPECT_EQ(submit(listing()), R"({"ok":true,"pending":true})");
  EXPECT_TRUE(worker_started_);
  EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 1u);
}

// The arming asks the queueing's own answer: only a listing that it would queue, for an analysis the
// worker can start soon, may be armed.
TEST_F(SubmissionTest, TheOutlookIsTheQueueingsAnswerAndTheWorkersReadiness) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool soon;
    std::string reply;
  };
  const std::string queued = R"({"ok":true})";
  const std::string today = utc_day_key(static_cast<std::int64_t>(kNoon));
  // `count` analyses made today of the limit of 10, and one listing ahead in that state.
  auto one_ahead = [this, today](int count, std::string_view state) {
    return [=, this] {
      relay_->storage["aiUsage"] = JsonObject{{"day", today}, {"count", count}};
      relay_->storage["aiQueue"] = JsonArray{
          JsonObject{{"url", "https://www.vinted.fr/items/1-a"}, {"fingerprint", "f"}, {"state", state}}};
    };
  };
  const Case cases[] = {
      {"queued", [] {}, true, queued},
      {"AI off", [this] { relay_->storage.erase("aiConfig"); }, false,
       R"({"ok":false,"error":"Active l’IA dans Réglages."})"},
      {"cached",
       [this] {
         store_result(R"("state":"done","model":"gemini-3.1-flash-lite","at":1773143000000,"fingerprint":)" +
                      write_json(Json(fingerprint())));
       },
       false, R"({"ok":true,"cached":true})"},
      {"already queued",
       [this] {
         relay_->storage["aiQueue"] =
             JsonArray{JsonObject{{"url", kLink}, {"fingerprint", fingerprint()}, {"state", "processing"}}};
       },
       false, R"({"ok":true,"pending":true})"},
      {"queued with other criteria",
       [this] {
         relay_->storage["aiQueue"] =
             JsonArray{JsonObject{{"url", kLink}, {"fingerprint", "autre"}, {"state", "pending"}}};
       },
       false,
       R"({"ok":false,"error":"Une analyse de cette annonce est déjà en cours avec d’autres critères. Réessaie ensuite."})"},
      {"queue full",
       [this] {
         JsonArray queue;
         for (int i = 0; i < 20; ++i)
           queue.push_back(JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(i)}});
         relay_->storage["aiQueue"] = queue;
       },
       false, R"({"ok":false,"error":"File IA pleine (20). Réessaie plus tard."})"},
      {"over the purchase budget",
       [this] {
         relay_->storage["autoBuyConfig"] = json_literal(R"({"enabled":true,"mode":"real","maxTotal":20})");
       },
       false, R"({"ok":true,"skipped":true})"},
      // Queued, but nothing will judge it soon.
      {"the AI's day used up",
       [this, today] {
         relay_->storage["aiUsage"] = JsonObject{{"day", today}, {"count", 10}};
       },
       false, queued},
      {"a day's count below the limit",
       [this, today] {
         relay_->storage["aiUsage"] = JsonObject{{"day", today}, {"count", 9}};
       },
       true, queued},
      // The listings ahead take their analyses of the day first; one under analysis was counted already.
      {"the day's last analysis left to a listing ahead", one_ahead(9, "pending"), false, queued},
      {"two analyses left, one listing ahead", one_ahead(8, "pending"), true, queued},
      {"the day's last analysis left, the listing ahead under analysis", one_ahead(9, "processing"), true,
       queued},
      {"a pause beyond the bound", [this] { relay_->storage["aiAfter"] = kNoon + 10'001; }, false, queued},
      {"a pause within the bound", [this] { relay_->storage["aiAfter"] = kNoon + 10'000; }, true, queued},
  };
  for (const Case& c : cases) {
    relay_->storage.clear();
    enable_ai("gemini");
    relay_->storage["aiAfter"] = 0;
    c.setup();
    const std::optional<std::string> soon = outlook();
    EXPECT_EQ(soon.has_value(), c.soon) << c.name;
    if (soon) {
      EXPECT_EQ(*soon, fingerprint()) << c.name;
    }
    // The worker the submission starts is not under test: a pause holds it.
    if (json_to_number(relay_->storage["aiAfter"]) <= kNoon) relay_->storage["aiAfter"] = kNoon + kDay;
    EXPECT_EQ(submit(listing()), c.reply) << c.name;
  }
  relay_->fail_get = true;
  EXPECT_FALSE(outlook());
}

TEST_F(SubmissionTest, TheFingerprintFollowsTheListingAndTheProviderNotTheModel) {
  enable_ai("gemini");
  const std::string gemini = fingerprint();
  EXPECT_TRUE(gemini.starts_with(R"(["criteria-v8",{"url":"https://www.vinted.fr/items/77-pull","domain":)"));
  EXPECT_TRUE(gemini.ends_with("}]"));
  enable_ai("gemini", R"("model":"gemini-3.8-flash")");
  EXPECT_EQ(fingerprint(), gemini);
  EXPECT_NE(fingerprint(R"("description":"autre")"), gemini);
  enable_ai("openai");
  EXPECT_TRUE(fingerprint().ends_with(R"(},"openai"])"));
}

TEST_F(SubmissionTest, AnotherProviderWhileQueuedIsRefusedAnotherModelIsNot) {
  enable_ai("gemini");
  EXPECT_EQ(submit(listing()), R"({"ok":true})");
  enable_ai("gemini", R"("model":"gemini-3.8-flash")");
  EXPECT_EQ(submit(listing()), R"({"ok":true,"pending":true})");
  enable_ai("openai");
  EXPECT_EQ(submit(listing()),
            R"({"ok":false,"error":"Une analyse de cette annonce est déjà en cours avec d’autres critères. )"
            R"(Réessaie ensuite."})");
  EXPECT_FALSE(worker_started_);
}

TEST_F(SubmissionTest, AFreshResultOfTheSameModelAndCriteriaAnswersFromTheCache) {
  enable_ai("gemini");
  const std::string fp = write_json(Json(fingerprint()));
  const std::string model = R"("gemini-3.1-flash-lite")";
  const struct {
    std::string result;
    bool cached;
  } cases[] = {
      {R"("state":"done","model":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon - kDay + 60'000),
       true},
      {R"("state":"done","model":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon - kDay),
       false},
      {R"("state":"done","model":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon + 5),
       true},
      {R"("state":"done","model":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":"hier")", false},
      {R"("state":"done","model":)" + model + R"(,"fingerprint":)" + fp, false},
      {R"("state":"error","model":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon),
       false},
      {R"("state":"done","model":"gemini-3.8-flash","fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon),
       false},
      {R"("state":"done","model":"gemini-3.5-flash-lite","fallbackFrom":)" + model + R"(,"fingerprint":)" +
           fp + R"(,"at":)" + std::to_string(kNoon),
       true},
      {R"("state":"done","model":"gemini-3.5-flash-lite","fallbackFrom":"gemini-3.8-flash","fingerprint":)" +
           fp + R"(,"at":)" + std::to_string(kNoon),
       false},
      {R"("state":"done","model":"gemini-3.5-flash-lite","fallbackFrom":)" + model + R"(,"fingerprint":)" +
           fp + R"(,"at":)" + std::to_string(kNoon - kDay),
       false},
      {R"("state":"done","fallbackFrom":)" + model + R"(,"fingerprint":)" + fp + R"(,"at":)" +
           std::to_string(kNoon),
       true},
      {R"("state":"done","model":)" + model + R"(,"fingerprint":"autre","at":)" + std::to_string(kNoon),
       false},
  };
  for (const auto& c : cases) {
    relay_->storage.erase("aiQueue");
    store_result(c.result);
    relay_->sets.clear();
    EXPECT_EQ(submit(listing()), c.cached ? R"({"ok":true,"cached":true})" : R"({"ok":true})") << c.result;
    EXPECT_EQ(relay_->sets.empty(), c.cached) << c.result;
    EXPECT_TRUE(worker_started_);
  }
}

TEST_F(SubmissionTest, TheQueueHoldsTwentyEntriesWhateverTheirState) {
  enable_ai("gemini");
  JsonArray queue;
  for (int i = 0; i < 20; ++i) {
    queue.push_back(JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(i)},
                               {"state", i % 2 ? "pending" : "processing"}});
  }
  relay_->storage["aiQueue"] = queue;
  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"File IA pleine (20). Réessaie plus tard."})");
  EXPECT_FALSE(worker_started_);
  EXPECT_EQ(write_json(member(relay_->storage["aiResults"], kLink)),
            R"({"state":"error","at":1773144000000,"message":"File IA pleine (20). Réessaie plus tard."})");
  EXPECT_EQ(stored("aiStatus"), R"("File IA pleine (20). Réessaie plus tard.")");
  EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 20u);

  relay_->storage["aiQueue"].as_array().pop_back();
  EXPECT_EQ(submit(listing()), R"({"ok":true})");
  EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 20u);
}

TEST_F(SubmissionTest, OverTheAutomaticPurchaseBudgetOnlyManualListingsAreQueued) {
  enable_ai("gemini");
  relay_->storage["autoBuyConfig"] = json_literal(R"({"enabled":true,"mode":"real","maxTotal":20})");
  store_result(R"("state":"done","model":"gemini-3.1-flash-lite","fingerprint":)" +
               write_json(Json(fingerprint())) + R"(,"at":)" + std::to_string(kNoon));
  EXPECT_EQ(submit(listing()), R"({"ok":true,"skipped":true})");
  EXPECT_TRUE(worker_started_);
  EXPECT_EQ(
      write_json(member(relay_->storage["aiResults"], kLink)),
      R"({"state":"skipped","at":1773144000000,"message":"Au-dessus du budget autobuy (20 €) : pas d’analyse IA."})");

  EXPECT_EQ(submit(listing(), true), R"({"ok":true})");
  EXPECT_EQ(json_text(member(relay_->storage["aiQueue"].as_array()[0], "manual")), "true");
}

// Arrays and objects `levels` deep around the number 1.
Json nested(std::size_t levels) {
  Json value = 1;
  for (std::size_t i = 0; i < levels; ++i)
    value = i % 2 ? Json(JsonArray{std::move(value)}) : JsonObject{{"t", std::move(value)}};
  return value;
}

// What is queued must be readable when storage hands it back, inside the answer's frame; a photo time that
// cannot be a time is not queued at all.
TEST_F(SubmissionTest, APhotoTimeNestedTooDeepIsLeftOut) {
  enable_ai("gemini");
  EXPECT_EQ(submit(listing(R"("photoTS":)" + write_json(nested(65)))), R"({"ok":true})");
  const Json& queued = relay_->storage["aiQueue"].as_array()[0];
  EXPECT_FALSE(queued.as_object().contains("photoTS"));
  JsonObject values{{"aiQueue", relay_->storage["aiQueue"]}};
  const JsonObject answer{{"re", "h1"}, {"ok", true}, {"data", JsonObject{{"values", std::move(values)}}}};
  EXPECT_TRUE(read_json(write_json(answer)));
}

// A photo time as long as a page would be stored twice in the entry (the fingerprint repeats the input),
// and the results pruned to make room for it.
TEST_F(SubmissionTest, AVeryLongPhotoTimeTakesNoRoomFromTheStoredResults) {
  enable_ai("gemini");
  limit_frames();
  JsonObject results;
  for (int i = 0; i < 150; ++i) {
    results["https://www.vinted.fr/items/" + std::to_string(1000 + i)] =
        JsonObject{{"state", "done"}, {"at", kNoon - 1000 + i}, {"fingerprint", std::string(4000, 'f')}};
  }
  relay_->storage["aiResults"] = results;
  EXPECT_EQ(submit(listing(R"("photoTS":")" + std::string(450'000, '1') + "\"")), R"({"ok":true})");
  EXPECT_EQ(relay_->storage["aiResults"].as_object().size(), 151u);
  const Json& queued = relay_->storage["aiQueue"].as_array()[0];
  EXPECT_FALSE(queued.as_object().contains("photoTS"));
  EXPECT_LT(write_json(queued).size(), 2'000u);
}

// With about a megabyte of results the skip and the queue-full record still reach storage, the results cut
// to what the frame leaves room for.
TEST_F(SubmissionTest, TheSkipAndTheQueueFullRecordFitTheFrameWithLongResults) {
  enable_ai("gemini");
  limit_frames();
  relay_->storage["autoBuyConfig"] = json_literal(R"({"enabled":true,"mode":"real","maxTotal":20})");
  store_long_results();
  EXPECT_EQ(submit(listing()), R"({"ok":true,"skipped":true})");
  const JsonObject& skipped = relay_->storage["aiResults"].as_object();
  ASSERT_GT(skipped.size(), 100u);
  EXPECT_LT(skipped.size(), 200u);
  EXPECT_EQ(json_text(member(skipped.begin()->value(), "state")), "skipped");
  EXPECT_EQ((skipped.begin() + 1)->key(), "https://www.vinted.fr/items/1199");

  relay_->storage.erase("autoBuyConfig");
  store_long_results();
  JsonArray queue;
  for (int i = 0; i < 20; ++i)
    queue.push_back(
        JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(i)}, {"state", "pending"}});
  relay_->storage["aiQueue"] = queue;
  EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"File IA pleine (20). Réessaie plus tard."})");
  const JsonObject& refused = relay_->storage["aiResults"].as_object();
  ASSERT_GT(refused.size(), 100u);
  EXPECT_LT(refused.size(), 200u);
  EXPECT_EQ(json_text(member(refused.begin()->value(), "state")), "error");
  EXPECT_EQ((refused.begin() + 1)->key(), "https://www.vinted.fr/items/1199");
  EXPECT_EQ(stored("aiStatus"), R"("File IA pleine (20). Réessaie plus tard.")");
}

// The door's depth: a listing member at its deepest still fits a purchase trace's context, which copies it
// two levels down; one level more is refused by both.
TEST_F(SubmissionTest, TheDoorRefusesWhatTheDeepestStoringPathCouldNotCarry) {
  const auto with_member = [this](std::string_view name, std::size_t levels) {
    JsonObject entry = listing().as_object();
    entry[name] = nested(levels);
    return Json(std::move(entry));
  };
  const auto traced = [this](const Json& stars) {
    JsonObject context{{"source", "collector"}, {"score", nullptr}, {"sellerStars", stars}};
    JsonObject trace{{"at", 1},
                     {"url", kLink},
                     {"title", "Pull"},
                     {"price", 25},
                     {"state", "in_progress"},
                     {"steps", JsonArray{}},
                     {"context", std::move(context)}};
    std::optional<Result<void>> stored;
    auto write = [&]() -> boost::asio::awaitable<void> {
      stored = co_await append_autobuy_trace(*relay_, trace);
    };
    run_task(write());
    return stored && stored->has_value();
  };
  EXPECT_TRUE(admit(with_member("stars", 62)));
  EXPECT_TRUE(traced(nested(62)));
  EXPECT_FALSE(admit(with_member("stars", 63)));
  EXPECT_FALSE(traced(nested(63)));

  const struct {
    Json entry;
    bool admitted;
  } cases[] = {
      {with_member("sellerReviews", 62), true},
      {with_member("sellerReviews", 63), false},
      {with_member("price", 63), false},
      {with_member("photoTS", 63), false},
      // One rule for the whole listing, whatever member nests.
      {with_member("extra", 63), false},
      {nested(63), true},
      {nested(64), false},
      {listing(), true},
  };
  for (const auto& c : cases) {
    const Result<void> admitted = admit(c.entry);
    EXPECT_EQ(admitted.has_value(), c.admitted) << write_json(c.entry).substr(0, 120);
    if (!admitted) {
      EXPECT_EQ(admitted.error(), "Analyse non enregistrée : annonce trop imbriquée (63 niveaux au plus)");
    }
  }
}

// The door measures the entry as queued under the settings that keep the most of a listing (eight photos,
// the longest provider id, manual, the longest user's prompt of control characters): it takes a listing
// exactly when that entry fits 128 KiB, so no prompt takes an admitted entry past it.
TEST_F(SubmissionTest, TheDoorTakesAListingWhoseQueuedEntryFitsItsShareOfTheFrame) {
  // The user's prompt of 1,000 times one character, as JSON text.
  const auto prompt_of = [](std::string_view character) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += character;
    return R"("photoLimit":8,"userPrompt":")" + text + "\"";
  };
  const auto with_slug = [this](std::string_view title, std::size_t length) {
    JsonObject entry = listing().as_object();
    entry["title"] = title;
    entry["url"] = std::string(kLink) + std::string(length, 'p');
    JsonArray photos;
    for (int n = 1; n <= 9; ++n) photos.emplace_back(photo_url(n));
    entry["photoUrls"] = std::move(photos);
    return Json(std::move(entry));
  };
  const auto queued_size = [this](const Json& entry) -> std::size_t {
    relay_->storage.erase("aiQueue");
    EXPECT_EQ(submit(entry, true), R"({"ok":true})");
    return write_json(relay_->storage["aiQueue"].as_array().back()).size();
  };
  enable_ai("anthropic", prompt_of("\\u0001"));
  bool some_taken = false;
  bool some_refused = false;
  bool some_at_the_bound = false;
  std::optional<Json> largest_taken;
  // Each character of the link is written twice, in the url and in the fingerprint; the control character
  // takes 6 bytes, then 7 escaped again in the fingerprint, so one of the two titles reaches the bound
  // exactly.
  for (std::string_view title : {"Pull", "Pull\x01"}) {
    const std::size_t base = queued_size(with_slug(title, 0));
    ASSERT_LT(base, 131'072u);
    const std::size_t limit = (131'072 - base) / 2;
    for (std::size_t length = limit - 1; length <= limit + 2; ++length) {
      const Json entry = with_slug(title, length);
      const std::size_t size = queued_size(entry);
      const Result<void> admitted = admit(entry);
      EXPECT_EQ(admitted.has_value(), size <= 131'072) << size;
      if (!admitted) {
        EXPECT_EQ(admitted.error(),
                  "Analyse non enregistrée : annonce trop volumineuse pour la file IA (128 Ko au plus)");
      }
      (size <= 131'072 ? some_taken : some_refused) = true;
      some_at_the_bound = some_at_the_bound || size == 131'072;
      if (size == 131'072) largest_taken = entry;
    }
  }
  EXPECT_TRUE(some_taken);
  EXPECT_TRUE(some_refused);
  EXPECT_TRUE(some_at_the_bound);
  // Under any other prompt of the longest length, the entry at the bound stays within it.
  ASSERT_TRUE(largest_taken);
  for (std::string_view character : {"u", "\\\"", "\\\\", "é", "😀", "\\u001f"}) {
    enable_ai("anthropic", prompt_of(character));
    EXPECT_LE(queued_size(*largest_taken), 131'072u) << character;
  }
}

// Every text filled to its cut with one kind of character, from plain letters to the control characters
// that take 6 bytes in the input and 7 more in its fingerprint, with eight photos and the longest user's
// prompt of such characters: the door takes the listing and the queue holds it.
TEST_F(SubmissionTest, TheDoorTakesAListingWhoseTextsFillTheirCuts) {
  const auto filled = [](const std::string& character) {
    const auto repeat = [&](std::size_t n) {
      std::string text;
      for (std::size_t i = 0; i < n; ++i) text += character;
      return text;
    };
    JsonObject entry{{"url", std::string(kLink)}};
    entry["photoTS"] = repeat(kMaxPhotoTimeChars);
    entry["title"] = repeat(500);
    entry["price"] = 25;
    entry["currency"] = repeat(8);
    entry["description"] = repeat(4000);
    entry["aiPreferences"] = JsonObject{{"text", repeat(1000)}};
    entry["referenceId"] = repeat(80);
    entry["referenceDigest"] = std::string(60, 'd');
    entry["excludedKeywords"] = repeat(600);
    entry["search"] = JsonObject{{"name", repeat(80)},
                                 {"keywords", repeat(200)},
                                 {"requirements", JsonArray{repeat(200), repeat(200), repeat(200)}}};
    JsonArray photos;
    for (int n = 1; n <= 8; ++n) photos.emplace_back(photo_url(n) + "?s=" + std::string(100, 's'));
    entry["photoUrls"] = std::move(photos);
    return entry;
  };
  for (const std::string character : {"e", "é", "€", "😀", "\"", "\\", "\x01"}) {
    const JsonObject entry = filled(character);
    const Result<JsonObject> listing = build_listing_input(entry);
    ASSERT_TRUE(listing) << character;
    // Every text is at its cut: a longer one would be cut, so nothing larger gets through the cuts.
    EXPECT_EQ(member(*listing, "description"), member(entry, "description")) << character;
    EXPECT_EQ(member(*listing, "photoTS"), member(entry, "photoTS")) << character;
    EXPECT_TRUE(admit(entry)) << character;

    std::string prompt;
    for (int i = 0; i < 1000; ++i) prompt += "\\u0001";
    enable_ai("anthropic", R"("photoLimit":8,"userPrompt":")" + prompt + "\"");
    relay_->storage.erase("aiQueue");
    relay_->storage.erase("aiResults");
    EXPECT_EQ(submit(entry, true), R"({"ok":true})") << character;
    EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 1u) << character;
  }
}

// The queue holds at most half of a storage frame, whatever its count: the entry that would take it past
// that is answered as when the queue is full, and the one that fits is queued.
TEST_F(SubmissionTest, TheQueueIsFullAlsoByItsSize) {
  enable_ai("gemini");
  const auto entry_of_size = [](int i, std::size_t bytes) {
    JsonObject entry{{"url", "https://www.vinted.fr/items/" + std::to_string(i)}, {"fingerprint", ""}};
    const std::size_t base = write_json(entry).size();
    entry["fingerprint"] = std::string(bytes - base, 'f');
    return entry;
  };
  // The size the new entry takes in the queue.
  ASSERT_EQ(submit(listing()), R"({"ok":true})");
  const std::size_t new_entry = write_json(relay_->storage["aiQueue"].as_array().back()).size();

  for (const std::size_t over : {0, 1}) {
    relay_->storage.erase("aiResults");
    relay_->storage.erase("aiStatus");
    // Four entries, three commas and the brackets.
    const std::size_t others = 524'288 + over - new_entry - 5;
    relay_->storage["aiQueue"] = JsonArray{entry_of_size(1, others / 3), entry_of_size(2, others / 3),
                                           entry_of_size(3, others - 2 * (others / 3))};
    ASSERT_EQ(write_json(relay_->storage["aiQueue"]).size() + 1 + new_entry, 524'288 + over);
    if (over == 0) {
      EXPECT_EQ(submit(listing()), R"({"ok":true})");
      EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 4u);
      EXPECT_EQ(write_json(relay_->storage["aiQueue"]).size(), 524'288u);
      continue;
    }
    EXPECT_EQ(submit(listing()), R"({"ok":false,"error":"File IA pleine (20). Réessaie plus tard."})");
    EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 3u);
    EXPECT_EQ(write_json(member(relay_->storage["aiResults"], kLink)),
              R"({"state":"error","at":1773144000000,"message":"File IA pleine (20). Réessaie plus tard."})");
    EXPECT_EQ(stored("aiStatus"), R"("File IA pleine (20). Réessaie plus tard.")");
  }
}

TEST_F(SubmissionTest, StoredResultsArePrunedToTheNewest200) {
  enable_ai("gemini");
  JsonObject results;
  for (int i = 0; i < 200; ++i) results["r" + std::to_string(i)] = JsonObject{{"at", i + 1}};
  relay_->storage["aiResults"] = results;
  EXPECT_EQ(submit(listing()), R"({"ok":true})");
  const JsonObject& stored_results = relay_->storage["aiResults"].as_object();
  EXPECT_EQ(stored_results.size(), 200u);
  EXPECT_EQ(stored_results.begin()->key(), kLink);
  EXPECT_FALSE(stored_results.contains("r0"));
}

// Each result carries its listing's input; 200 long ones would not fit the browser's frame, and the write
// that would prune them is the one refused.
TEST_F(SubmissionTest, LongStoredResultsNeverPushTheWriteOverTheFrameLimit) {
  enable_ai("gemini");
  limit_frames();
  store_long_results();
  EXPECT_EQ(submit(listing()), R"({"ok":true})");
  const JsonObject& stored_results = relay_->storage["aiResults"].as_object();
  ASSERT_GT(stored_results.size(), 100u);
  EXPECT_LT(stored_results.size(), 200u);
  EXPECT_EQ(stored_results.begin()->key(), kLink);
  EXPECT_EQ((stored_results.begin() + 1)->key(), "https://www.vinted.fr/items/1199");
  EXPECT_TRUE(
      stored_results.contains("https://www.vinted.fr/items/" + std::to_string(1201 - stored_results.size())));
  EXPECT_EQ(relay_->storage["aiQueue"].as_array().size(), 1u);
}

}  // namespace
}  // namespace kr::test
