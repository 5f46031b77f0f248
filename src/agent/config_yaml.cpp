// The two keys of config.yaml, read from its text with libfyaml.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// --- Reading the document: libfyaml keeps to YAML 1.2, so an unterminated
// quote or trailing junk is an error, not text ---

struct DiagFree {
  void operator()(fy_diag* diag) const { fy_diag_destroy(diag); }
};
struct ParserFree {
  void operator()(fy_parser* parser) const { fy_parser_destroy(parser); }
};

// A document loaded from the parser, destroyed through it.
struct Document {
  explicit Document(fy_parser* parser) : parser(parser), doc(fy_parse_load_document(parser)) {}
  ~Document() {
    if (doc != nullptr) fy_parse_document_destroy(parser, doc);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  fy_parser* parser;
  fy_document* doc;
};

// libfyaml would print its diagnostics on standard error.
void no_output(fy_diag*, void*, const char*, size_t) {}

// A text of libfyaml's, given as a pointer (null for none) and a length.
template <class Get>
std::string_view text_of(Get get) {
  size_t len = 0;
  const char* text = get(&len);
  return text != nullptr ? std::string_view(text, len) : std::string_view();
}

// Each alias node with the node it stands for: the last one before it in the
// document with that anchor. False when an alias names no anchor before it,
// which makes the document invalid (libfyaml leaves that to its caller).
bool resolve_aliases(fy_node* root, std::unordered_map<fy_node*, fy_node*>& targets) {
  std::unordered_map<std::string_view, fy_node*> anchors;
  std::vector<fy_node*> pending{root};
  std::vector<fy_node*> children;
  while (!pending.empty()) {
    fy_node* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    if (fy_node_is_alias(node)) {
      auto found = anchors.find(text_of([&](size_t* len) { return fy_node_get_scalar(node, len); }));
      if (found == anchors.end()) return false;
      targets[node] = found->second;
      continue;
    }
    if (fy_anchor* anchor = fy_node_get_anchor(node)) {
      anchors[text_of([&](size_t* len) { return fy_anchor_get_text(anchor, len); })] = node;
    }
    // Children in document order: pushed in reverse, so the first comes off next.
    children.clear();
    void* iter = nullptr;
    if (fy_node_is_mapping(node)) {
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        children.push_back(fy_node_pair_key(pair));
        children.push_back(fy_node_pair_value(pair));
      }
    } else if (fy_node_is_sequence(node)) {
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) children.push_back(item);
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return true;
}

// The scalar's text when it is a YAML string, any tag looked through.
std::optional<std::string> string_scalar(fy_node* node, const std::unordered_map<fy_node*, fy_node*>& targets) {
  if (node != nullptr && fy_node_is_alias(node)) node = targets.at(node);
  if (node == nullptr || !fy_node_is_scalar(node)) return std::nullopt;
  std::string text(text_of([&](size_t* len) { return fy_node_get_scalar(node, len); }));
  std::string_view tag = text_of([&](size_t* len) { return fy_node_get_tag(node, len); });
  // "!" is the non-specific tag: a string, whatever the text.
  if (tag == "!" || (tag.starts_with(CORE_TAG) && tag.substr(CORE_TAG.size()) == "str")) return text;
  if (tag.starts_with(CORE_TAG)) {
    std::string_view kind = tag.substr(CORE_TAG.size());
    if (kind == "null" || kind == "bool" || kind == "int" || kind == "float") return std::nullopt;
  }
  // Quoted and block scalars are strings; plain ones by the core schema.
  if (fy_node_get_style(node) != FYNS_PLAIN) return text;
  return plain_is_string(text) ? std::optional(text) : std::nullopt;
}

// The two keys of the root mapping; the first of duplicate keys counts.
AgentConfig read_keys(fy_node* root) {
  std::unordered_map<fy_node*, fy_node*> targets;
  if (root == nullptr || !resolve_aliases(root, targets) || !fy_node_is_mapping(root)) return {};
  AgentConfig config;
  bool node_id_seen = false, console_url_seen = false;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    auto key = string_scalar(fy_node_pair_key(pair), targets);
    if (key == "node_id" && !std::exchange(node_id_seen, true)) {
      config.node_id = string_scalar(fy_node_pair_value(pair), targets);
    } else if (key == "console_url" && !std::exchange(console_url_seen, true)) {
      config.console_url = string_scalar(fy_node_pair_value(pair), targets);
    }
  }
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
  // Duplicate keys are let through; the first counts.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                              FYPCF_ALLOW_DUPLICATE_KEYS);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return {};
  AgentConfig config;
  {
    // The keys are copied out and the document let go before the parser reads on.
    Document document(parser.get());
    if (document.doc == nullptr) return {};
    config = read_keys(fy_document_root(document.doc));
  }
  // Exactly one document, and nothing after it: the parser reads on to the end.
  if (Document next(parser.get()); next.doc != nullptr || fy_parser_get_stream_error(parser.get())) return {};
  return config;
}

}  // namespace velmora
