// Reading the cloud service's answers.
//
// An answer body is either a plain text that begins "err=" (a transport
// failure made by the HTTPS GET, or a plain error answer of the service) or
// the built-in-key text cipher of a key=value list joined by "&".
// DecodeCloudBody turns a body into the text the handlers read: leading
// blanks and line breaks skipped, a plain error passed on as it is, anything
// else deciphered ("" when it does not decipher). The handlers parse that
// with ParseQueryString (engine/core/text.h) and apply the error rule with
// CloudErrorText. Pure functions over their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/text.h"

namespace zr {

// The text handed to the answer handlers (see above).
std::string DecodeCloudBody(std::string_view body);

// The error rule: with a non-zero code, one trailing "." of the text is
// removed and " (<code>)." appended; with code 0 the text stays as it is.
std::string CloudErrorText(std::string_view err, int32_t code);

// The shown error text of a parsed answer: "" when `err` is empty, else the
// error rule applied with `errCode` read as a C integer (0 when absent).
std::string CloudAnswerError(const QueryMap& answer);

// Decodes a sessionKey (or pairKey) value: true only when the modified base64
// text gives exactly 16 bytes.
bool DecodeCloudKey(std::string_view text, std::array<uint8_t, 16>* out);

}  // namespace zr
