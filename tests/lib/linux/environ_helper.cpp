// Child program for the environment and command-line tests: reports what the lookups
// see in its own /proc entries, one line per result, values in hex.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/linux/cmdline.hpp"
#include "lib/linux/environ.hpp"

namespace {

void printHex(const char* label, const std::uint8_t* bytes, std::size_t length) {
    std::printf("%s ", label);
    for (std::size_t i = 0; i < length; ++i) {
        std::printf("%02x", bytes[i]);
    }
    std::printf("\n");
}

std::span<const std::uint8_t> bytesOf(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

int openDescriptors() {
    DIR* directory = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(directory) != nullptr) {
        ++count;
    }
    closedir(directory);
    return count;
}

int run(int argc, char** argv);

} // namespace

// Every lookup must close what it opened, on every way out.
int main(int argc, char** argv) {
    const int before = openDescriptors();
    const int status = run(argc, argv);
    if (openDescriptors() != before) {
        std::printf("descriptor leaked\n");
    }
    return status;
}

namespace {

int run(int argc, char** argv) {
    using namespace lib::linux;
    const char* mode = std::getenv("HELPER_MODE");
    if (mode != nullptr && std::strcmp(mode, "cmdline") == 0) {
        const char* size_text = std::getenv("HELPER_BUFFER");
        std::vector<std::uint8_t> buffer(size_text ? std::strtoul(size_text, nullptr, 10) : 65536);
        const auto block = cmdline::readInto(buffer);
        if (!block) {
            std::printf("none\n");
            return 0;
        }
        printHex("block", block->data(), block->size());
        std::size_t offset = 0;
        while (const auto argument = cmdline::nextArgument(*block, offset)) {
            printHex("arg", argument->data(), argument->size());
        }
        std::printf("end\n");
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "get") == 0) {
        std::vector<std::uint8_t> buffer(std::strtoul(argv[3], nullptr, 10));
        const auto value = environ::getVariable(bytesOf(argv[2]), buffer);
        if (!value) {
            std::printf("none\n");
        } else {
            if (value->data() != buffer.data()) {
                std::printf("value not at the start of the buffer\n");
            }
            printHex("value", value->data(), value->size());
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "lookup") == 0) {
        std::vector<std::uint8_t> buffer(std::strtoul(argv[3], nullptr, 10));
        const auto lookup = environ::lookupVariable(bytesOf(argv[2]), buffer);
        if (!lookup.value) {
            std::printf("none\n");
        } else {
            printHex("value", lookup.value->data(), lookup.value->size());
        }
        std::printf("whole %d\n", lookup.whole ? 1 : 0);
        if (lookup.empty) {
            std::printf("empty\n");
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "settings") == 0) {
        // Each lookup as "lookup" prints it; the values must all start the one shared
        // buffer, with nothing of the environment left after them.
        const std::uint8_t* shared = nullptr;
        for (int i = 2; i < argc; ++i) {
            const auto lookup = environ::lookupSetting(bytesOf(argv[i]));
            if (!lookup.value) {
                std::printf("none\n");
            } else {
                printHex("value", lookup.value->data(), lookup.value->size());
                if (shared != nullptr && lookup.value->data() != shared) {
                    std::printf("not the shared buffer\n");
                }
                shared = lookup.value->data();
                for (std::size_t at = lookup.value->size(); at < environ::block_capacity; ++at) {
                    if (lookup.value->data()[at] != 0) {
                        std::printf("environment left behind at %zu\n", at);
                        break;
                    }
                }
            }
            std::printf("whole %d\n", lookup.whole ? 1 : 0);
            if (lookup.empty) {
                std::printf("empty\n");
            }
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "getc") == 0) {
        const auto value = environ::getenvC(argv[2]);
        if (!value) {
            std::printf("none\n");
        } else {
            if (*value != environ::getenv_buffer) {
                std::printf("value not in the shared buffer\n");
            }
            printHex("value", reinterpret_cast<const std::uint8_t*>(*value), std::strlen(*value));
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "present") == 0) {
        const auto length = environ::valueLength(bytesOf(argv[2]));
        if (length) {
            std::printf("present %zu\n", *length);
        } else {
            std::printf("absent\n");
        }
        return 0;
    }
    std::printf("usage\n");
    return 2;
}

} // namespace
