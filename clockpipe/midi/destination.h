// Choosing one MIDI destination by the name the application asked for.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace clockpipe {

// Index of the chosen destination among `count`, or nothing. An exact pass (case-blind)
// comes first, so "bus 1" beats an earlier "Bus 10"; only then the first name that contains
// the request. An empty request is contained in no name: it matches only an empty or
// unreadable one, so a blank choice in the application never lands on some device.
std::optional<std::size_t> chooseDestination(std::string_view requested, std::size_t count,
                                             const std::function<std::string(std::size_t)>& nameAt);

}  // namespace clockpipe
