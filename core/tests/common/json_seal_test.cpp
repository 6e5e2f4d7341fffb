// Members a field table leaves out of written output, and the two streams a sealed record's
// digest is computed over, on small records.
#include "common/json_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/digest.hpp"

namespace model {

struct Inner {
  std::optional<uint64_t> n;
  bool operator==(const Inner&) const = default;
};

struct Doc {
  uint64_t count = 0;
  std::string mode = "plain";
  std::string label;
  std::optional<std::string> note;
  Inner inner;
  std::string seal;
  std::string token;
  bool operator==(const Doc&) const = default;
};

struct Stamped {
  std::string name;
  std::optional<Inner> payload;
  std::string seal;
  bool operator==(const Stamped&) const = default;
};

bool is_dash(const std::string& text) { return text == "-"; }

}  // namespace model

namespace kelvanor::common::json {

template <>
struct Record<model::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{optional("n", &model::Inner::n).omit_if_none()};
};

template <>
struct Record<model::Doc> {
  using T = model::Doc;
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{
      defaulted("count", &T::count, 0).omit_if_default(),
      defaulted("mode", &T::mode, "plain").omit_if_default(),
      defaulted("label", &T::label, "-").omit_if(model::is_dash),
      optional("note", &T::note).omit_if_none(),
      required("inner", &T::inner),
      required("seal", &T::seal).seal(),
      required("token", &T::token).seal(),
  };
};

template <>
struct Record<model::Stamped> {
  using T = model::Stamped;
  static constexpr std::string_view name = "Stamped";
  static constexpr SealStream seal_stream = SealStream::SealLeftOut;
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      optional("payload", &T::payload).omit_if_none(),
      required("seal", &T::seal).seal(),
  };
};

}  // namespace kelvanor::common::json

namespace {

namespace json = kelvanor::common::json;

template <class T>
std::string seal_stream(const T& document) {
  std::string out;
  json::StringSink sink(out);
  EXPECT_TRUE(json::write_seal_stream(sink, document).has_value());
  return out;
}

// A member at its default or matching its test is left out of the file and of the seal
// stream alike; one step off it is written in both. The seal members are written empty in
// the stream and as they stand in the file, and what is left out reads back as it was.
TEST(JsonSeal, SealEmptyLeavesOutWhatTheFileLeavesOut) {
  struct Case {
    std::string name;
    model::Doc doc;
    std::string members;  // between "{" and "inner"
  };
  model::Doc base;
  base.label = "-";
  base.seal = "S";
  base.token = "T";
  auto with = [&](auto change) {
    model::Doc d = base;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"all at their defaults", base, ""},
      {"count one", with([](model::Doc& d) { d.count = 1; }), R"("count":1,)"},
      {"another mode", with([](model::Doc& d) { d.mode = "plainer"; }), R"("mode":"plainer",)"},
      {"label not a dash", with([](model::Doc& d) { d.label = ""; }), R"("label":"",)"},
      {"note present", with([](model::Doc& d) { d.note = ""; }), R"("note":"",)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "{" + c.members + R"("inner":{},)";
    EXPECT_EQ(json::to_compact(c.doc).value(), head + R"("seal":"S","token":"T"})");
    EXPECT_EQ(seal_stream(c.doc), head + R"("seal":"","token":""})");
    EXPECT_EQ(json::seal_sha256(c.doc).value(), kelvanor::common::digest::sha256_hex(seal_stream(c.doc)));
    EXPECT_EQ(json::from_text<model::Doc>(json::to_compact(c.doc).value()).value(), c.doc);
  }
}

// The other stream: the seal member left out, every other member written, an absent one as
// null, while records inside keep leaving their own members out.
TEST(JsonSeal, SealLeftOutWritesEveryOtherMember) {
  model::Stamped d{"a", std::nullopt, "S"};
  EXPECT_EQ(json::to_compact(d).value(), R"({"name":"a","seal":"S"})");
  EXPECT_EQ(seal_stream(d), R"({"name":"a","payload":null})");
  d.payload = model::Inner{};
  EXPECT_EQ(json::to_compact(d).value(), R"({"name":"a","payload":{},"seal":"S"})");
  EXPECT_EQ(seal_stream(d), R"({"name":"a","payload":{}})");
  EXPECT_EQ(json::seal_sha256(d).value(), kelvanor::common::digest::sha256_hex(R"({"name":"a","payload":{}})"));

  // A text that cannot be written fails the seal rather than being digested replaced.
  d.name = "\xff";
  EXPECT_TRUE(json::seal_sha256(d).has_value());
  EXPECT_FALSE(json::seal_sha256(d, json::InvalidUtf8::Fail).has_value());
}

}  // namespace
