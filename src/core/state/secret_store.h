// The desktop secret store (the freedesktop Secret Service over the D-Bus session bus), reduced
// to the three operations the state store needs. Every call runs on a worker thread: reaching
// the service is given a bounded wait, so a machine without one falls back at once, while an
// unlock prompt that the user is answering is waited for as long as it takes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::state {

// Stores secret under (service, user), replacing an entry with the same attributes. The entry
// goes to the "login" collection, or to the default collection when there is no "login" one.
base::Error secretSet(std::string_view service, std::string_view user, std::string_view secret);
// The secret of the first entry with these attributes.
base::Result<std::string> secretGet(std::string_view service, std::string_view user);
// Deletes every entry with these attributes.
base::Error secretDelete(std::string_view service, std::string_view user);

// How long a call waits for the Secret Service to answer at all before giving up.
inline constexpr std::chrono::seconds kSecretServiceReachTimeout{5};

} // namespace ostrel::state
