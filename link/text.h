#pragma once

#include <string>
#include <string_view>

namespace ff {

// Texts inside the program are UTF-8. Texts that devices and image headers carry are single-byte
// Windows-1251 (ASCII in practice); they are converted where they are shown or logged, and the
// saved log goes back to Windows-1251.
std::string Cp1251ToUtf8(std::string_view cp1251);
// Characters Windows-1251 cannot hold, and bytes that are not UTF-8, become '?'.
std::string Utf8ToCp1251(std::string_view utf8);
// A text from outside (a device, an image header, a file name) made safe to print on a terminal
// or into a log: control characters (C0, DEL, C1) and bytes that are not UTF-8 become visible
// escapes such as \x1B, so no escape sequence reaches the terminal and nothing is hidden.
std::string PrintableText(std::string_view utf8);

}  // namespace ff
