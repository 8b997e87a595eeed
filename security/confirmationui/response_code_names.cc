/*
 * Turns a response code into its name for printing, or into hexadecimal text when the value has no
 * name.
 */
#include "security/confirmationui/response_code_names.h"

#include <cstdio>

namespace teeui {

std::string toString(ResponseCode code) {
  // Without a default label, a compiler can warn when an enumerator is added but not handled here.
  switch (code) {
    case ResponseCode::OK:
      return "OK";
    case ResponseCode::Canceled:
      return "Canceled";
    case ResponseCode::Aborted:
      return "Aborted";
    case ResponseCode::OperationPending:
      return "OperationPending";
    case ResponseCode::Ignored:
      return "Ignored";
    case ResponseCode::SystemError:
      return "SystemError";
    case ResponseCode::Unimplemented:
      return "Unimplemented";
    case ResponseCode::Unexpected:
      return "Unexpected";
    case ResponseCode::UIError:
      return "UIError";
    case ResponseCode::UIErrorMissingGlyph:
      return "UIErrorMissingGlyph";
    case ResponseCode::UIErrorMessageTooLong:
      return "UIErrorMessageTooLong";
    case ResponseCode::UIErrorMalformedUTF8Encoding:
      return "UIErrorMalformedUTF8Encoding";
  }
  // The longest text, "0xffffffff", takes 10 characters and a terminator, so 16 bytes suffice.
  char text[16];
  snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(code));
  return text;
}

}  // namespace teeui
