// Long-flag lookup over a list of arguments.
#include "lib/arguments.hpp"

#include "lib/string.hpp"

namespace lib::arguments {

namespace {

bool startsWithDashesAndName(Argument argument, std::span<const std::uint8_t> name) {
    return argument.size() >= name.size() + 2 && argument[0] == '-' && argument[1] == '-' &&
           string::equals(argument.subspan(2, name.size()), name);
}

} // namespace

bool isExactLongFlag(Argument argument, std::span<const std::uint8_t> name) {
    return argument.size() == name.size() + 2 && startsWithDashesAndName(argument, name);
}

std::optional<std::size_t> longFlagEqualsPrefixLength(Argument argument,
                                                      std::span<const std::uint8_t> name) {
    const std::size_t prefix = name.size() + 3;
    if (argument.size() < prefix || !startsWithDashesAndName(argument, name) ||
        argument[name.size() + 2] != '=') {
        return std::nullopt;
    }
    return prefix;
}

Result<std::optional<Argument>> lastFlagValue(std::span<const Argument> arguments,
                                              std::span<const std::uint8_t> name) {
    std::optional<Argument> result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const Argument argument = arguments[i];
        if (isExactLongFlag(argument, name)) {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
                return std::unexpected(Error::MissingFlagValue);
            }
            result = arguments[i + 1];
            ++i; // the value is not itself examined as a flag
        } else if (const std::optional<std::size_t> prefix =
                       longFlagEqualsPrefixLength(argument, name)) {
            const Argument value = argument.subspan(*prefix);
            if (value.empty()) {
                return std::unexpected(Error::MissingFlagValue);
            }
            result = value;
        }
    }
    return result;
}

} // namespace lib::arguments
