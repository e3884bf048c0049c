// %q rendering of option texts in usage output and error messages.
#pragma once

#include <string>
#include <string_view>

namespace zi::config {

// Go's strconv.Quote.
std::string Quote(std::string_view s);

}  // namespace zi::config
