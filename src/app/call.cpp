#include "app/call.h"

#include <algorithm>

#include "app/events.h"
#include "base/secret.h"

namespace velmora {

Json parse_call_text(std::string_view text) {
  // The reader builds the value as it goes and asks first, with the depth, for
  // each array, object, key and value; one left out is skipped unbuilt, and all
  // that is inside it with it. nlohmann's reader keeps its own stack rather than
  // recursing, so reading itself goes as deep as the text.
  const auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth <= CALL_DEPTH; };
  // A sign-in's text holds the password: the reader's scratch copies of it go wiped.
  const WipingFrees wiping;
  return Json::parse(text.begin(), text.end(), shallow, false);
}

Call decode_call(std::string_view text) {
  const size_t args_end = std::min(text.find('\n'), text.size());
  Call call;
  if (args_end < text.size()) call.name = text.substr(args_end + 1);
  // However deep the text, the value is not (nor any copy of it); what is not
  // JSON text counts as no arguments.
  call.args = parse_call_text(text.substr(0, args_end));
  if (call.args.is_discarded()) call.args = nullptr;
  return call;
}

std::string encode_answer(const Result<Json>& answer) {
  if (answer) return R"({"ok":true,"value":)" + wire_text(*answer) + "}";
  return R"({"ok":false,"error":)" + wire_text(Json(answer.error())) + "}";
}

std::string answer_call(Call& call, const Result<Json>& answer) {
  // The page and the web view hold their own copies of what the page sent,
  // out of this program's reach.
  if (call.args.is_object()) {
    for (Json& value : call.args) {
      if (value.is_string()) wipe(value.get_ref<std::string&>());
    }
  }
  return encode_answer(answer);
}

}  // namespace velmora
