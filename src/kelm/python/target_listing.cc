/*
 * Builds the ListTargetsRequest from a TargetQuery and turns the node's wire targets into
 * TargetObj and TargetPageObj records. trim walks UTF-8 code points inward from both ends of each
 * read-mask piece, testing each against is_white_space. Every id goes through target_id_form, and
 * a page token is kept as text only when it is valid UTF-8.
 */
#include "kelm/python/target_listing.h"

#include "kelm/base/utf8.h"

namespace kelm::python {
namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space at both ends of UTF-8 text; an ill-formed sequence is
// not white space and stops the trimming.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    // decode_utf8 moves next past one code point; an empty result for an ill-formed sequence stops
    // the trimming at begin.
    const auto c = base::decode_utf8(text, next);
    if (!c || !is_white_space(*c)) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    const auto c = base::decode_utf8(text, next);
    // If next != end, the decoded sequence does not end exactly at end (for example, after stray
    // continuation bytes), so it counts as non-white and trimming stops.
    if (!c || next != end || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> optional_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return target_id_form(*text);
}

}  // namespace

rpc::proto::ListTargetsRequest target_listing_request(const TargetQuery& query) {
  rpc::proto::ListTargetsRequest request;
  // claimable overrides any given status; with neither, the filter is "open".
  request.status = query.claimable ? std::string("claimable") : query.status.value_or("open");
  request.epoch = query.epoch;
  request.page_size = query.limit;
  const std::string_view mask = query.read_mask ? std::string_view(*query.read_mask) : kDefaultTargetReadMask;
  auto& paths = request.read_mask.emplace().paths;
  for (size_t start = 0;;) {
    const size_t comma = mask.find(',', start);
    // For the last piece the length is npos, which takes the rest. Example: " id , ,status" gives
    // "id", "", "status", and an empty mask gives one empty path.
    paths.emplace_back(trim(mask.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return request;
}

std::string target_id_form(std::string_view text) {
  if (text.size() > 1 && text.starts_with("0x")) return std::string(text);
  return "0x" + std::string(text);
}

TargetObj proto_target_to_obj(const rpc::proto::Target& target) {
  TargetObj obj;
  obj.id = target.id ? target_id_form(*target.id) : std::string();
  obj.status = target.status.value_or("");
  obj.embedding = target.embedding;
  obj.model_ids.reserve(target.model_ids.size());
  for (const auto& id : target.model_ids) obj.model_ids.push_back(target_id_form(id));
  // Absent wire values become 0, which cannot be told apart from a real zero.
  obj.distance_threshold = target.distance_threshold.value_or(0.0f);
  obj.reward_pool = target.reward_pool.value_or(0);
  obj.generation_epoch = target.generation_epoch.value_or(0);
  obj.bond_amount = target.bond_amount.value_or(0);
  obj.submitter = optional_id(target.submitter);
  obj.winning_model_id = optional_id(target.winning_model_id);
  return obj;
}

TargetPageObj target_page(const rpc::proto::ListTargetsResponse& response) {
  TargetPageObj page;
  page.targets.reserve(response.targets.size());
  for (const auto& target : response.targets) page.targets.push_back(proto_target_to_obj(target));
  if (response.next_page_token) {
    const auto& token = *response.next_page_token;
    const std::string_view text(reinterpret_cast<const char*>(token.data()), token.size());
    // A token that is not UTF-8 becomes the empty text, not absent, so Python still sees a
    // next_page_token field.
    page.next_page_token = base::is_valid_utf8(text) ? std::string(text) : std::string();
  }
  return page;
}

}  // namespace kelm::python
