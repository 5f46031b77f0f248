// The two keys of config.yaml, read from its text with libfyaml.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <libfyaml.h>

#include "agent/config_yaml.h"

namespace velmora {

namespace {

// --- What a plain YAML scalar resolves to (the YAML 1.2 core schema) ---

bool all_in(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view DIGITS = "0123456789";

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

// A scalar's text when it is a YAML string, any tag looked through.
std::optional<std::string> scalar_string(std::string_view text, std::string_view tag, bool plain) {
  // "!" is the non-specific tag: a string, whatever the text.
  if (tag == "!" || (tag.starts_with(CORE_TAG) && tag.substr(CORE_TAG.size()) == "str")) return std::string(text);
  if (tag.starts_with(CORE_TAG)) {
    std::string_view kind = tag.substr(CORE_TAG.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") return std::nullopt;
  }
  // Quoted and block scalars are strings; plain ones by the core schema.
  if (!plain) return std::string(text);
  return plain_is_string(text) ? std::optional(std::string(text)) : std::nullopt;
}

// --- Reading the stream: libfyaml keeps to YAML 1.2, so an unterminated
// quote or trailing junk is an error, not text. It is read as events, once
// through: a document loaded whole would be let go in time that grows with
// the number of its nodes times the number of its anchors. ---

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

struct Reader {
  fy_parser* parser;
  // Each anchor seen so far with the string its node is, if it is one; a
  // later anchor of the same name stands for it from there on.
  std::unordered_map<std::string, std::optional<std::string>> anchors;
};

struct EventFree {
  fy_parser* parser;
  void operator()(fy_event* event) const { fy_parser_event_free(parser, event); }
};
using Event = std::unique_ptr<fy_event, EventFree>;

Event next_event(Reader& reader) { return Event(fy_parser_parse(reader.parser), EventFree{reader.parser}); }

void remember(Reader& reader, fy_token* anchor, const std::optional<std::string>& value) {
  if (anchor != nullptr) reader.anchors[std::string(text_of(anchor))] = value;
}

// Reads the node that begins with `first` through to its end. Its string, if
// it is one (an alias, the string of the node it stands for); false when the
// stream is not valid, an alias naming no anchor before it included.
bool read_node(Reader& reader, const fy_event& first, std::optional<std::string>& value) {
  value.reset();
  switch (first.type) {
    case FYET_SCALAR:
      value = scalar_string(text_of(first.scalar.value), text_of(first.scalar.tag),
                            fy_token_scalar_style(first.scalar.value) == FYSS_PLAIN);
      remember(reader, first.scalar.anchor, value);
      return true;
    case FYET_ALIAS: {
      auto found = reader.anchors.find(std::string(text_of(first.alias.anchor)));
      if (found == reader.anchors.end()) return false;
      value = found->second;
      return true;
    }
    case FYET_MAPPING_START:
    case FYET_SEQUENCE_START:
      break;
    default:
      return false;
  }
  // A collection is no string; what it holds counts only for its anchors.
  remember(reader, first.type == FYET_MAPPING_START ? first.mapping_start.anchor : first.sequence_start.anchor,
           std::nullopt);
  for (size_t depth = 1; depth > 0;) {
    Event event = next_event(reader);
    if (!event) return false;
    std::optional<std::string> inner;
    switch (event->type) {
      case FYET_MAPPING_START:
      case FYET_SEQUENCE_START:
        remember(reader, event->type == FYET_MAPPING_START ? event->mapping_start.anchor : event->sequence_start.anchor,
                 std::nullopt);
        ++depth;
        break;
      case FYET_MAPPING_END:
      case FYET_SEQUENCE_END:
        --depth;
        break;
      case FYET_SCALAR:
      case FYET_ALIAS:
        if (!read_node(reader, *event, inner)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// The two keys of the root mapping, read from the document's events after
// its start; the first of duplicate keys counts. Nothing when the document is
// not valid, or its root is no mapping.
std::optional<AgentConfig> read_keys(Reader& reader) {
  Event root = next_event(reader);
  if (!root || root->type != FYET_MAPPING_START) return std::nullopt;
  remember(reader, root->mapping_start.anchor, std::nullopt);
  AgentConfig config;
  bool node_id_seen = false, console_url_seen = false;
  for (;;) {
    Event key_event = next_event(reader);
    if (!key_event) return std::nullopt;
    if (key_event->type == FYET_MAPPING_END) break;
    std::optional<std::string> key, value;
    if (!read_node(reader, *key_event, key)) return std::nullopt;
    Event value_event = next_event(reader);
    if (!value_event || !read_node(reader, *value_event, value)) return std::nullopt;
    if (key == "node_id" && !std::exchange(node_id_seen, true)) {
      config.node_id = std::move(value);
    } else if (key == "console_url" && !std::exchange(console_url_seen, true)) {
      config.console_url = std::move(value);
    }
  }
  return config;
}

// Exactly one document, and nothing after it: the stream is read to its end.
std::optional<AgentConfig> read_stream(Reader& reader) {
  auto expect = [&](fy_event_type type) {
    Event event = next_event(reader);
    return event && event->type == type;
  };
  if (!expect(FYET_STREAM_START) || !expect(FYET_DOCUMENT_START)) return std::nullopt;
  std::optional<AgentConfig> config = read_keys(reader);
  if (!config || !expect(FYET_DOCUMENT_END) || !expect(FYET_STREAM_END)) return std::nullopt;
  if (next_event(reader) || fy_parser_get_stream_error(reader.parser)) return std::nullopt;
  return config;
}

}  // namespace

AgentConfig parse_agent_config(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = no_output;
  std::unique_ptr<fy_diag, DiagFree> diag(fy_diag_create(&diag_cfg));
  if (!diag) return {};
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return {};
  Reader reader{parser.get(), {}};
  return read_stream(reader).value_or(AgentConfig{});
}

}  // namespace velmora
