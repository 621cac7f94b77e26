#pragma once

#include "text/AutoUString.h"

// Only inside a catch handler: the message text of the exception being handled (the system's own
// exceptions give their text, or their type name when they carry no message; a standard exception
// its what() text). Never raises.
AutoUString<UTF8> DescribeCurrentException() noexcept;
