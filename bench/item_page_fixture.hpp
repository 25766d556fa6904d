// A realistic item page of a chosen size: scripts, recommended items carrying every anchor the reader
// looks for, escaped JSON, JSON-LD, and the item's own blocks last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kr::bench {

inline constexpr std::string_view kItemId = "4242000001";

class Random {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }

 private:
  std::uint64_t state_ = 42;
};

inline std::string escaped(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 8);
  for (char c : json) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

inline std::string next_script(std::string_view json) {
  return "<script>self.__next_f.push([1,\"" + escaped(json) + "\"])</script>\n";
}

inline std::string words(Random& random, int count) {
  static constexpr std::string_view kWords[] = {"jean",   "robe", "très", "bon",   "état",  "coton",
                                                "taille", "bleu", "été",  "veste", "laine", "neuf",
                                                "porté",  "une",  "fois", "😀"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kWords[random.below(std::size(kWords))];
  }
  return out;
}

inline std::string photos(Random& random, std::uint64_t id, int count) {
  std::string out = R"("photos":[)";
  for (int i = 0; i < count; ++i) {
    if (i) out += ',';
    for (std::string_view size : {"f800", "310x430", "50x50"}) {
      if (size != "f800") out += ',';
      out += R"({"url":"https://images1.vinted.net/t/)" + std::to_string(id) + "_" + std::to_string(i) + "/" +
             std::string(size) + R"(/)" + std::to_string(random.next()) + R"(.jpeg?s=)" +
             std::to_string(random.next()) +
             R"(\u0026t=1","width":800,"height":600,"dominant_color":"#AABBCC"})";
    }
  }
  out += R"(],"photo":{"high_resolution":{"id":"x","timestamp":)" + std::to_string(1700000000 + id % 1000) +
         R"(,"orientation":null}})";
  return out;
}

inline std::string item_data(Random& random, std::uint64_t id, std::uint64_t seller) {
  const std::string item_id = std::to_string(id);
  std::string out =
      R"({"data":{"item":{"id":)" + item_id + R"(,"item_id":")" + item_id + R"(","title":")" +
      words(random, 6) + R"(","can_buy":true,"is_hidden":false,"is_reserved":false,"seller_id":)" +
      std::to_string(seller) + R"(,"price":{"amount":"12.5","currency_code":"EUR"}}},"exposures":[]})";
  out += R"({"data":{"user":{"id":)" + std::to_string(seller) + R"(,"item_id":")" + item_id +
         R"(","seller_id":)" + std::to_string(seller) + R"(,"name":"user)" + std::to_string(seller) +
         R"(","feedback_reputation":0.9)" + std::to_string(random.below(10)) + R"(,"feedback_count":)" +
         std::to_string(random.below(500)) + R"(}},"exposures":[]})";
  out += R"({"data":{"item_id":")" + item_id + R"(",)" + photos(random, id, 4) + R"(},"exposures":[]})";
  return out;
}

inline std::string attributes(std::string_view brand, std::string_view size, std::string_view status) {
  auto one = [](std::string_view code, std::string_view value) {
    return R"({"code":")" + std::string(code) + R"(","data":{"title":"T","value":")" + std::string(value) +
           R"(","id":1}})";
  };
  return R"({"attributes":[)" + one("brand", brand) + "," + one("size", size) + "," + one("status", status) +
         "]}";
}

inline std::string make_page(std::size_t target_bytes) {
  Random random;
  std::string page = R"(<!DOCTYPE html><html lang="fr"><head><meta charset="utf-8"><title>Jean</title>)";
  page += R"(<script type="application/ld+json">{"@context":"https://schema.org","@type":"Product",)"
          R"("name":"Jean 501","brand":{"@type":"Brand","name":"Levi's"},"description":"Jean 501 bleu, )" +
          words(random, 40) + R"("}</script>)";
  page += "</head><body>\n";
  // Script code and recommendations until the page has its size; the item's own data comes last.
  std::uint64_t other = 1000000;
  while (page.size() < target_bytes) {
    page += "<script>(function(){var a=[";
    for (int i = 0; i < 200; ++i) page += std::to_string(random.next()) + ",";
    page += "];window.__x=a.map(function(v){return v<1?'\\u003c':v>>1});})();</script>\n";
    for (int i = 0; i < 6; ++i, ++other) page += next_script(item_data(random, other, 500 + other % 97));
  }
  page += next_script(item_data(random, 4242000001, 77));
  page += next_script(attributes(R"(Levi\\u2019s)", "W32", "Très bon état"));
  page += "</body></html>\n";
  return page;
}

}  // namespace kr::bench
