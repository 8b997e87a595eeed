// Names of the ConfirmationUI response codes, as the service prints them.
#ifndef SECURITY_CONFIRMATIONUI_RESPONSE_CODE_NAMES_H_
#define SECURITY_CONFIRMATIONUI_RESPONSE_CODE_NAMES_H_

#include <string>

#include "platform/trusted_app/teeui/message_types.h"

namespace teeui {

// The code's name ("OK", "Canceled", ..., "UIErrorMalformedUTF8Encoding"); any other value as
// lower-case hexadecimal digits after "0x".
std::string toString(ResponseCode code);

}  // namespace teeui

#endif  // SECURITY_CONFIRMATIONUI_RESPONSE_CODE_NAMES_H_
