// A double as the emulator sends it: the shortest decimal digits that read back as the same
// double, in fixed notation. SQLite writes large and small doubles with an exponent; the
// driver's readers want plain decimal digits.
#pragma once

#include <string_view>

namespace velmhost {

// Room for a value SQLite holds as a number, written as text: an integer's 20 characters, or
// a double in fixed notation (up to 309 digits before the point, or 324 after it).
using NumberText = char[400];

// The text is written into `text`; the view points into it.
std::string_view DecimalText(double value, NumberText& text);

}  // namespace velmhost
