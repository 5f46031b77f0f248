// The two keys of config.yaml, read from its text with libfyaml.

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <libfyaml.h>

#include "agent/config_yaml.h"
#include "base/text.h"

namespace velmora {

namespace {

// --- What a plain YAML scalar resolves to (the YAML 1.2 core schema) ---

bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool core_int(std::string_view s) {
  if (s.starts_with("0o")) return all_in(s.substr(2), "01234567");
  if (s.starts_with("0x")) return all_in(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  return all_in(s, DIGITS);
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, and the
// spellings of infinity and not-a-number.
bool core_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  auto digits = [&s] {
    size_t n = std::min(s.find_first_not_of(DIGITS), s.size());
    s.remove_prefix(n);
    return n;
  };
  size_t whole = digits();
  if (s.starts_with('.')) {
    s.remove_prefix(1);
    size_t fraction = digits();
    if (whole == 0 && fraction == 0) return false;
  } else if (whole == 0) {
    return false;
  }
  if (s.starts_with('e') || s.starts_with('E')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) s.remove_prefix(1);
    if (digits() == 0) return false;
  }
  return s.empty();
}

bool plain_is_string(std::string_view s) { return !core_null(s) && !core_bool(s) && !core_int(s) && !core_float(s); }

constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

// Whether a scalar is a YAML string, any tag looked through.
bool scalar_is_string(std::string_view text, std::string_view tag, bool plain) {
  // "!" is the non-specific tag: a string, whatever the text.
  if (tag == "!" || (tag.starts_with(CORE_TAG) && tag.substr(CORE_TAG.size()) == "str")) return true;
  if (tag.starts_with(CORE_TAG)) {
    std::string_view kind = tag.substr(CORE_TAG.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") return false;
  }
  // Quoted and block scalars are strings; plain ones by the core schema.
  return !plain || plain_is_string(text);
}

// --- Reading the stream: libfyaml keeps to YAML 1.2, so an unterminated
// quote or trailing junk is an error, not text. It is read as events, once
// through: a document loaded whole would be let go in time that grows with
// the number of its nodes times the number of its anchors. Nothing is copied
// but the two values wanted: an alias is only a reference to its anchored
// node, so however many aliases name a long string, the reading stays linear
// in the size of the file. A value given through an alias is taken in a
// second reading, up to the node it names. ---

struct DiagFree {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserFree {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// libfyaml would print its diagnostics on standard error.
void no_output(fy_diag*, void*, const char*, size_t) {}

// A token's text; empty for none.
std::string_view text_of(fy_token* token) {
  size_t len = 0;
  const char* text = token != nullptr ? fy_token_get_text(token, &len) : nullptr;
  return text != nullptr ? std::string_view(text, len) : std::string_view();
}

// A parser of the text, with the diagnostics it reports to.
struct Parser {
  std::unique_ptr<fy_diag, DiagFree> diag;
  std::unique_ptr<fy_parser, ParserFree> parser;
};

std::optional<Parser> open_parser(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = no_output;
  Parser out;
  out.diag.reset(fy_diag_create(&diag_cfg));
  if (!out.diag) return std::nullopt;
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = out.diag.get();
  out.parser.reset(fy_parser_create(&cfg));
  if (!out.parser || fy_parser_set_string(out.parser.get(), text.data(), text.size()) != 0) return std::nullopt;
  return out;
}

struct EventFree {
  fy_parser* parser;
  void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
};
using Event = std::unique_ptr<fy_event, EventFree>;

Event next_event(fy_parser* parser) { return Event(fy_parser_parse(parser), EventFree{parser}); }

// The anchor a node event carries, if any.
fy_token* anchor_of(const fy_event& event) {
  switch (event.type) {
    case FYET_SCALAR:
      return event.scalar.anchor;
    case FYET_MAPPING_START:
      return event.mapping_start.anchor;
    case FYET_SEQUENCE_START:
      return event.sequence_start.anchor;
    default:
      return nullptr;
  }
}

enum class Key { other, node_id, console_url };

// What the reader needs of a node: whether it is a string, which of the two
// keys its text spells, and for one that is an alias, which anchored node (by
// its place among the stream's anchored nodes) holds its text.
struct Node {
  bool string = false;
  Key key = Key::other;
  std::optional<size_t> anchored_at;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Reader {
  fy_parser* parser;
  // Each anchor seen so far with what its node is; a later anchor of the same
  // name stands for it from there on.
  std::unordered_map<std::string, Node, NameHash, std::equal_to<>> anchors;
  size_t anchored_nodes = 0;
};

Node scalar_node(const fy_event& scalar) {
  const std::string_view text = text_of(scalar.scalar.value);
  Node node;
  const bool plain = fy_token_scalar_style(scalar.scalar.value) == FYSS_PLAIN;
  node.string = scalar_is_string(text, text_of(scalar.scalar.tag), plain);
  if (node.string && text == "node_id") node.key = Key::node_id;
  if (node.string && text == "console_url") node.key = Key::console_url;
  return node;
}

// Notes the anchor a node event carries, with what the node is.
void remember(Reader& reader, const fy_event& event, Node node) {
  fy_token* anchor = anchor_of(event);
  if (anchor == nullptr) return;
  node.anchored_at = reader.anchored_nodes++;
  reader.anchors.insert_or_assign(std::string(text_of(anchor)), node);
}

// Reads the node that begins with `first` through to its end, and tells what
// it is in `node` when that is wanted. False when the stream is not valid, an
// alias naming no anchor before it included.
bool read_node(Reader& reader, const fy_event& first, Node* node) {
  switch (first.type) {
    case FYET_SCALAR:
      if (node != nullptr || first.scalar.anchor != nullptr) {
        const Node scalar = scalar_node(first);
        remember(reader, first, scalar);
        if (node != nullptr) *node = scalar;
      }
      return true;
    case FYET_ALIAS: {
      auto found = reader.anchors.find(text_of(first.alias.anchor));
      if (found == reader.anchors.end()) return false;
      if (node != nullptr) *node = found->second;
      return true;
    }
    case FYET_MAPPING_START:
    case FYET_SEQUENCE_START:
      break;
    default:
      return false;
  }
  // A collection is no string; what it holds counts only for its anchors.
  if (node != nullptr) *node = Node{};
  remember(reader, first, Node{});
  for (size_t depth = 1; depth > 0;) {
    Event event = next_event(reader.parser);
    if (!event) return false;
    switch (event->type) {
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        remember(reader, *event, Node{});
        ++depth;
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        --depth;
        break;
      case FYET_SCALAR:
      case FYET_ALIAS:
        if (!read_node(reader, *event, nullptr)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// One of the two values: absent, its text, or the anchored node it names.
struct Value {
  bool seen = false;
  std::optional<std::string> text;
  std::optional<size_t> anchored_at;
};

struct Values {
  Value node_id;
  Value console_url;
};

// The two keys of the root mapping, read from the document's events after
// its start; the first of duplicate keys counts. Nothing when the document is
// not valid, or its root is no mapping.
std::optional<Values> read_keys(Reader& reader) {
  Event root = next_event(reader.parser);
  if (!root || root->type != FYET_MAPPING_START) return std::nullopt;
  remember(reader, *root, Node{});
  Values values;
  for (;;) {
    Event key_event = next_event(reader.parser);
    if (!key_event) return std::nullopt;
    if (key_event->type == FYET_MAPPING_END) break;
    Node key;
    if (!read_node(reader, *key_event, &key)) return std::nullopt;
    Value* wanted = nullptr;
    if (key.key == Key::node_id && !values.node_id.seen) wanted = &values.node_id;
    if (key.key == Key::console_url && !values.console_url.seen) wanted = &values.console_url;
    Event value_event = next_event(reader.parser);
    if (!value_event) return std::nullopt;
    Node value;
    if (!read_node(reader, *value_event, wanted != nullptr ? &value : nullptr)) return std::nullopt;
    if (wanted == nullptr) continue;
    wanted->seen = true;
    if (!value.string) continue;
    if (value_event->type == FYET_ALIAS) {
      wanted->anchored_at = value.anchored_at;
    } else {
      wanted->text = std::string(text_of(value_event->scalar.value));
    }
  }
  return values;
}

// Exactly one document, and nothing after it: the stream is read to its end.
std::optional<Values> read_stream(Reader& reader) {
  auto expect = [&](fy_event_type type) {
    Event event = next_event(reader.parser);
    return event && event->type == type;
  };
  if (!expect(FYET_STREAM_START) || !expect(FYET_DOCUMENT_START)) return std::nullopt;
  std::optional<Values> values = read_keys(reader);
  if (!values || !expect(FYET_DOCUMENT_END) || !expect(FYET_STREAM_END)) return std::nullopt;
  if (next_event(reader.parser) || fy_parser_get_stream_error(reader.parser)) return std::nullopt;
  return values;
}

// Takes the text of the values given through aliases: the stream read again,
// up to the anchored scalars they name, counted as the first reading did.
bool take_anchored(std::string_view text, Values& values) {
  Value* pending[] = {&values.node_id, &values.console_url};
  size_t last = 0;
  for (Value* value : pending) {
    if (value->anchored_at) last = std::max(last, *value->anchored_at + 1);
  }
  if (last == 0) return true;
  std::optional<Parser> parser = open_parser(text);
  if (!parser) return false;
  for (size_t anchored = 0; anchored < last;) {
    Event event = next_event(parser->parser.get());
    if (!event) return false;
    if (anchor_of(*event) == nullptr) continue;
    for (Value* value : pending) {
      if (value->anchored_at == anchored && event->type == FYET_SCALAR) {
        value->text = std::string(text_of(event->scalar.value));
      }
    }
    ++anchored;
  }
  return true;
}

}  // namespace

AgentConfig parse_agent_config(std::string_view text) {
  std::optional<Parser> parser = open_parser(text);
  if (!parser) return {};
  Reader reader{parser->parser.get(), {}};
  std::optional<Values> values = read_stream(reader);
  if (!values || !take_anchored(text, *values)) return {};
  return AgentConfig{std::move(values->node_id.text), std::move(values->console_url.text)};
}

}  // namespace velmora
