// The program-wide set of named errors and the result type every fallible step returns.
#pragma once

#include <expected>
#include <string_view>

namespace lib {

// One list drives both the enumeration and the names printed in "err={s}" log lines.
#define GAME_ERROR_LIST(X)                                                                         \
    X(ArenaFull)                                                                                   \
    X(OutOfMemory)                                                                                 \
    X(ThreadCreationFailed)                                                                        \
    X(PathTooLong)                                                                                 \
    X(FileOpenFailed)                                                                              \
    X(FileReadFailed)                                                                              \
    X(FileWriteFailed)                                                                             \
    X(BufferTooShort)                                                                              \
    X(InvalidMagic)                                                                                \
    X(UnsupportedVersion)                                                                          \
    X(UnsupportedFormatVersion)                                                                    \
    X(TruncatedBody)                                                                               \
    X(BodyTooLarge)                                                                                \
    X(HashMismatch)                                                                                \
    X(TooManyEntries)                                                                              \
    X(ProtocolError)                                                                               \
    X(TcpFrameInvalid)                                                                             \
    X(HorizonFrameInvalid)                                                                         \
    X(HelloEncodeFailed)                                                                           \
    X(TcpDisconnected)                                                                             \
    X(TcpRecvBufferFull)                                                                           \
    X(UnexpectedBootstrapMessage)                                                                  \
    X(SendFailed)                                                                                  \
    X(WorldNotReady)                                                                               \
    X(ChunkEnqueueFailed)                                                                          \
    X(ChunkFetchFailed)                                                                            \
    X(ChunkHashFailed)                                                                             \
    X(ChunkSlotsFull)                                                                              \
    X(ChunkInstancesFull)                                                                          \
    X(ObjectCacheFull)                                                                             \
    X(MeshFetchFailed)                                                                             \
    X(MeshHashFailed)                                                                              \
    X(MeshParseFailed)                                                                             \
    X(MaterialFetchFailed)                                                                         \
    X(MaterialHashFailed)                                                                          \
    X(MaterialLoadFailed)                                                                          \
    X(PrefabFetchFailed)                                                                           \
    X(PrefabHashFailed)                                                                            \
    X(AvatarPrefabFetchFailed)                                                                     \
    X(AvatarPrefabHashFailed)                                                                      \
    X(InvalidMesh)                                                                                 \
    X(InvalidServerUrl)                                                                            \
    X(InvalidAccessKey)                                                                            \
    X(InvalidObdPort)                                                                              \
    X(MissingFlagValue)                                                                            \
    X(HttpFailed)                                                                                  \
    X(HostResolveFailed)                                                                           \
    X(SocketCreateFailed)                                                                          \
    X(ConnectFailed)                                                                               \
    X(BindFailed)                                                                                  \
    X(ListenFailed)                                                                                \
    X(AcceptFailed)                                                                                \
    X(UdpCreateFailed)                                                                             \
    X(DisplayUnavailable)                                                                          \
    X(DisplayOpenFailed)                                                                           \
    X(InvalidRendererContext)                                                                      \
    X(InvalidShader)                                                                               \
    X(VulkanCallFailed)                                                                            \
    X(FrameSkipped)

enum class Error : unsigned char {
#define GAME_ERROR_ENUMERATOR(name) name,
    GAME_ERROR_LIST(GAME_ERROR_ENUMERATOR)
#undef GAME_ERROR_ENUMERATOR
};

template <typename T>
using Result = std::expected<T, Error>;

// The error's own name, as it appears in log lines ("err=ArenaFull").
std::string_view errorName(Error error);

} // namespace lib
