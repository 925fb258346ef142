// Cloud answer decoding and the error rule (see cloud_answer.h).
#include "shell/cloud/cloud_answer.h"

#include <vector>

#include "engine/config/builtin_key.h"
#include "engine/core/text.h"
#include "engine/crypto/base64.h"
#include "shell/cloud/cloud_service.h"

namespace zr {

// Reads an answer in two steps: the body becomes text, then the err and errCode values of the
// parsed text become one message. The plain-error test comes before deciphering, because such a
// body is not cipher text.
std::string DecodeCloudBody(std::string_view body) {
  size_t start = 0;
  while (start < body.size() &&
         (body[start] == ' ' || body[start] == '\t' || body[start] == '\r' || body[start] == '\n')) {
    ++start;
  }
  body.remove_prefix(start);
  if (body.substr(0, 4) == kCloudErrorPrefix) return std::string(body);
  std::vector<uint8_t> plain = DecryptTextBuiltin(body);
  return std::string(plain.begin(), plain.end());
}

std::string CloudErrorText(std::string_view err, int32_t code) {
  std::string text(err);
  if (code == 0) return text;
  // Dropping the stop lets the code go inside the sentence: "Failed." with code 5 becomes "Failed
  // (5).".
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text + FormatString(" (%d).", code);
}

std::string CloudAnswerError(const QueryMap& answer) {
  const std::string err = GetMapValue(answer, kKeyErr);
  // An empty err means no error, whatever errCode holds.
  if (err.empty()) return "";
  return CloudErrorText(err, StringToInt(GetMapValue(answer, kKeyErrCode)));
}

bool DecodeCloudKey(std::string_view text, std::array<uint8_t, 16>* out) {
  std::vector<uint8_t> bytes = DecodeModifiedBase64(text);
  // Checked before the copy, so a wrong length neither overruns the array nor changes it.
  if (bytes.size() != out->size()) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}

}  // namespace zr
