/*
 * Holds the single compiled bodies behind json.hpp's type-erased calls. Each one gets a function
 * pointer that knows the value's type, plus an untyped pointer to the value. It wraps that value
 * in a TextReader, TreeReader or Writer. Reading runs the reader function and turns the reader's
 * stored error into a JsonResult. Writing runs the writer function and lets finish report the
 * first failure. Enumeration words on the tree path are matched here, while the text path hands
 * them to TextReader.
 */
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"

namespace kelvanor::common::json {

namespace {

template <Tree J>
bool read_tree_variant(TreeReader& t, const J& n, std::span<const std::string_view> words, size_t& index) {
  const std::string* word = nullptr;
  const J* value = nullptr;
  if (n.is_string()) {
    word = &n.template get_ref<const std::string&>();
  } else if (n.is_object()) {
    // An empty object fails here too. Only an object with exactly one key names a word.
    if (n.size() != 1) return t.fail(msg::invalid_value("map", "map with a single key"));
    word = &n.begin().key();
    value = &n.begin().value();
  } else {
    return t.fail(msg::invalid_type(describe_node(n), "string or map"));
  }
  // words.size() marks "not found", so a word that matches no entry is caught after the loop.
  // Example: with quick, standard, full, the input "standard" gives 1, {"full": null} gives 2, and
  // {"full": 1} fails as not a unit.
  index = words.size();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == *word) {
      index = i;
      break;
    }
  }
  if (index == words.size()) return t.fail(msg::unknown_variant(*word, words));
  // The single key's value may be null or an empty object; any other value is a payload that an
  // enumeration cannot hold.
  if (value != nullptr && !value->is_null() && !(value->is_object() && value->empty())) {
    return t.fail(msg::invalid_type(describe_node(*value), "unit"));
  }
  return true;
}

template <Tree J>
JsonResult<void> read_tree(const J& node, detail::ReadTree<J> read, void* out) {
  TreeReader t;
  if (!read(t, node, out)) return std::unexpected(t.take_error());
  return {};
}

}  // namespace

bool read_variant(TextReader& r, std::span<const std::string_view> words, size_t& index) {
  return r.read_variant(words, index);
}
bool read_variant(TreeReader& t, const nlohmann::json& n, std::span<const std::string_view> words, size_t& index) {
  return read_tree_variant(t, n, words, index);
}
bool read_variant(TreeReader& t, const nlohmann::ordered_json& n, std::span<const std::string_view> words,
                  size_t& index) {
  return read_tree_variant(t, n, words, index);
}

namespace detail {

void write_word(Writer& w, std::string_view word) { w.string(word); }
void word_to_tree(std::string_view word, nlohmann::json& out) { out = std::string(word); }
void word_to_tree(std::string_view word, nlohmann::ordered_json& out) { out = std::string(word); }

JsonResult<void> read_document(std::string_view text, ReadText read, void* out) {
  TextReader r(text);
  // The || stops after a failed read, so finish, which refuses anything but trailing white space,
  // only runs after a complete value.
  if (!read(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return {};
}

JsonResult<void> read_tree_document(const nlohmann::json& node, ReadTree<nlohmann::json> read, void* out) {
  return read_tree(node, read, out);
}

JsonResult<void> read_tree_document(const nlohmann::ordered_json& node, ReadTree<nlohmann::ordered_json> read,
                                    void* out) {
  return read_tree(node, read, out);
}

JsonResult<void> append_document(std::string& out, WriteValue write, const void* value, WriteOptions options) {
  // mark is the length before writing. On failure the partial output is cut back to it, so text
  // already in out survives.
  const size_t mark = out.size();
  Writer w(out, options);
  write(w, value);
  auto done = w.finish();
  if (!done) out.resize(mark);
  return done;
}

JsonResult<void> write_document(Sink& sink, WriteValue write, const void* value, WriteOptions options) {
  Writer w(sink, options);
  write(w, value);
  // There is no rollback here, because bytes already handed to the sink cannot be taken back.
  return w.finish();
}

JsonResult<std::string> document_sha256(WriteValue write, const void* value, InvalidUtf8 invalid_utf8) {
  Sha256Sink sink;
  // The style is always compact, whatever options other calls use, so the digest covers the
  // compact form exactly.
  if (auto done = write_document(sink, write, value, WriteOptions{Style::Compact, invalid_utf8}); !done) {
    return std::unexpected(done.error());
  }
  return sink.finish_hex();
}

}  // namespace detail

}  // namespace kelvanor::common::json
