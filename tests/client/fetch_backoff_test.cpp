// The content-fetch hold: a content server that cannot be reached costs one request, not
// one per chunk or asset; the hold grows while failures repeat and ends with a success;
// the welcome's content index is always fetched.
#include "client/fetch_backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "client/runtime_chunks.hpp"
#include "client/runtime_session.hpp"
#include "client/runtime_update.hpp"
#include "client/session_support.hpp"

namespace {

namespace rt = client::runtime;
namespace fb = client::fetch_backoff;
using runtime_harness::checkRuntimeInvariants;
using runtime_harness::LogCapture;
using runtime_harness::streamBytes;
using session_support::SessionFixture;
using Strings = std::vector<std::string>;

using session_support::second;

struct Session : SessionFixture {
    rt::FrameOutput update(std::int64_t counter) {
        rt::FrameOutput out{};
        const auto result =
            rt::update(context, client::render::coordinate::default_coordinate_context, frame(counter), out);
        EXPECT_TRUE(result) << lib::errorName(result.error());
        EXPECT_TRUE(checkRuntimeInvariants(context));
        return out;
    }
    // Requests for the three chunks of "horizon_load_far" since `from`.
    std::size_t farRequests() const {
        return http.requestCount("/chunk/5_0_5") + http.requestCount("/chunk/6_0_5") +
               http.requestCount("/chunk/7_0_5");
    }
    rt::FrameOutput manifestFar(std::int64_t counter) {
        stream.push(streamBytes(b["horizon_load_far"]));
        return update(counter);
    }
};

Strings skipped(const std::vector<int>& xs) {
    Strings lines;
    for (const int x : xs) {
        const std::string id = "(" + std::to_string(x) + ",0,5)";
        lines.push_back("chunk fetch failed id=" + id);
        lines.push_back("chunk skipped id=" + id + " err=ChunkFetchFailed");
    }
    return lines;
}

Strings unreachable(int failures, int hold_ms) {
    return {"content server unreachable failures=" + std::to_string(failures) +
            " hold_ms=" + std::to_string(hold_ms)};
}

Strings joined(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ContentHold, AnUnreachableServerCostsOneRequestPerHold) {
    Session f;
    f.bootstrap();
    f.update(0);
    f.http.unreachable = true;
    LogCapture log;

    // The first chunk's request fails; the other two are skipped without one, the world
    // still draws.
    rt::FrameOutput out = f.manifestFar(1 * second);
    EXPECT_TRUE(out.frame_draws);
    EXPECT_EQ(f.farRequests(), 1u);
    EXPECT_EQ(f.http.requestCount("/chunk/5_0_5"), 1u);
    EXPECT_EQ(log.lines(), joined(unreachable(1, 1000), skipped({5, 6, 7})));

    // The hold counts from the next frame, not from the frame the slow request held up.
    f.manifestFar(2 * second);
    f.manifestFar(3 * second - 1);
    EXPECT_EQ(f.farRequests(), 1u);
    EXPECT_EQ(log.lines(), joined(skipped({5, 6, 7}), skipped({5, 6, 7})));

    // Once it is over one request goes out; failing again doubles the hold.
    f.manifestFar(3 * second);
    EXPECT_EQ(f.farRequests(), 2u);
    EXPECT_EQ(log.lines(), joined(unreachable(2, 2000), skipped({5, 6, 7})));

    // Every failure so far was at one path: a first hold into the hold, one request for
    // another path goes out as a probe. It fails too, so the whole server is down: the hold
    // doubles and no further probe goes out.
    f.update(4 * second); // the hold starts
    f.manifestFar(5 * second - 1);
    EXPECT_EQ(f.farRequests(), 2u);
    log.lines();
    f.manifestFar(5 * second);
    EXPECT_EQ(f.farRequests(), 3u);
    EXPECT_EQ(f.http.requestCount("/chunk/6_0_5"), 1u);
    EXPECT_EQ(log.lines(), joined(skipped({5}), joined(unreachable(3, 4000), skipped({6, 7}))));
    f.update(6 * second); // the hold starts
    f.manifestFar(10 * second - 1);
    EXPECT_EQ(f.farRequests(), 3u);
    log.lines();

    // The server answers again (with 404s: refused, no hold): every chunk is asked for.
    f.http.unreachable = false;
    f.manifestFar(10 * second);
    EXPECT_EQ(f.farRequests(), 6u);
    EXPECT_EQ(log.lines(), skipped({5, 6, 7}));
    // A refusal does not end the doubling; an answer does: the next failure holds 1 s.
    f.http.unreachable = true;
    f.manifestFar(11 * second);
    EXPECT_EQ(log.lines(), joined(unreachable(4, 8000), skipped({5, 6, 7})));
    f.update(12 * second);
    f.http.unreachable = false;
    f.http.serve("/chunk/5_0_5", f.b["chunk_b"]); // an answer, though not the announced chunk
    f.manifestFar(20 * second);
    f.http.unreachable = true;
    f.manifestFar(21 * second);
    const Strings lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), unreachable(1, 1000)[0]), lines.end());
}

TEST(ContentHold, PrefabAndMeshFetchesAreHeldTooAndTheIndexIsNot) {
    Session f;
    f.bootstrap();
    f.context.avatar_prefab_id = 0; // no avatar: mesh 3 stays uncached
    f.update(0);
    f.http.unreachable = true;
    f.manifestFar(1 * second);
    const std::size_t requests = f.http.requestCount();
    LogCapture log;

    // During the hold an entity's uncached mesh is not asked for: the entity waits, untried
    // and not failed.
    f.pushDatagram("delta_spawn_other");
    f.update(2 * second);
    EXPECT_EQ(f.http.requestCount(), requests);
    EXPECT_FALSE(f.context.entity_table.slots[1].has_instance);
    EXPECT_FALSE(f.context.entity_table.slots[1].instance_failed);
    EXPECT_EQ(log.lines(), Strings{});

    // A chunk read from the disk cache is skipped when its prefab cannot be fetched.
    f.files.files["/game/cache/chunk/1_0_0.chunk"] = f.b["chunk_b"];
    f.stream.push(streamBytes(f.b["horizon_unload_a_load_b"]));
    f.update(2 * second + 1);
    f.update(2 * second + 2);
    EXPECT_EQ(f.http.requestCount(), requests);
    EXPECT_EQ(log.lines(), (Strings{"chunk unloaded (0,0,0)", "prefab fetch failed id=1",
                                    "chunk skipped id=(1,0,0) err=PrefabFetchFailed"}));

    // A welcome's content index goes out whatever the hold, and its answer ends the hold.
    f.http.unreachable = false;
    f.stream.push(streamBytes(f.b["welcome"]));
    f.update(2 * second + 3);
    EXPECT_EQ(f.http.requestCount("/content/index"), 2u);
    EXPECT_TRUE(fb::mayFetch(f.context.fetch_backoff));
    const std::size_t prefabs = f.http.requestCount("/prefab/spawn");
    f.stream.push(streamBytes(f.b["horizon_load_ab"]));
    f.update(2 * second + 4);
    f.update(2 * second + 5);
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), 0u); // the cached copies are good
    EXPECT_EQ(f.http.requestCount("/prefab/spawn"), prefabs + 2);
    EXPECT_EQ(f.context.chunk_state.loaded_count, 2u);
    // The entity that waited is made without another spawn record.
    EXPECT_TRUE(f.context.entity_table.slots[1].has_instance);
}

// The avatar is made with fetches of its own, and a failed one ends the session: while a
// hold lasts it waits instead.
TEST(ContentHold, TheAvatarWaitsForTheHoldToEnd) {
    Session f;
    f.bootstrap();
    f.http.unreachable = true;
    f.manifestFar(1 * second);
    EXPECT_FALSE(f.context.has_avatar_instance);
    EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 0u);
    f.http.unreachable = false;
    f.update(2 * second);
    f.update(3 * second - 1);
    EXPECT_FALSE(f.context.has_avatar_instance);
    EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 0u);
    f.update(3 * second);
    EXPECT_TRUE(f.context.has_avatar_instance);
    EXPECT_EQ(f.http.requestCount("/prefab/avatar"), 1u);
}

// Once the world is drawn no fetch of the avatar's content that fails to arrive ends the
// session, whichever of its files it was and however it failed: the avatar waits, asks
// again no sooner than its own hold, and appears once its content comes. Its hold doubles
// where the server answers at once with an error; a stall is the whole server's trouble as
// far as the client can tell, so there the server-wide hold doubles instead and the
// avatar's own hold, which counts from the end of the server-wide one, stays a second: the
// avatar comes a second after the server-wide hold that was current when it recovered.
TEST(ContentHold, TheAvatarOutlivesAFailedFetchOfItsOwnContent) {
    struct Case {
        std::string path;
        bool stalled; // else refused (an error status)
        Strings lines;
    };
    const Strings prefab = {"prefab fetch failed id=3"};
    const Strings mesh = {"mesh fetch failed id=3"};
    const Strings material = {"material fetch failed id=3"};
    const std::vector<Case> cases = {
        {"/prefab/avatar", false, joined(prefab, {"avatar waits err=AvatarPrefabFetchFailed retry_ms=1000"})},
        {"/mesh/avatar", false, joined(mesh, {"avatar waits err=MeshFetchFailed retry_ms=1000"})},
        {"/material/blue", false, joined(material, {"avatar waits err=MaterialFetchFailed retry_ms=1000"})},
        {"/prefab/avatar", true,
         joined(unreachable(1, 1000), joined(prefab, {"avatar waits err=AvatarPrefabFetchFailed retry_ms=1000"}))},
        {"/mesh/avatar", true,
         joined(unreachable(1, 1000), joined(mesh, {"avatar waits err=MeshFetchFailed retry_ms=1000"}))},
        {"/material/blue", true,
         joined(unreachable(1, 1000), joined(material, {"avatar waits err=MaterialFetchFailed retry_ms=1000"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.stalled ? " stalled" : " refused"));
        Session f;
        f.bootstrap();
        if (c.stalled) {
            f.http.stall(c.path);
        } else {
            f.http.fail(c.path);
        }
        const std::uint32_t materials = f.context.scene.materials.count;
        LogCapture log;
        EXPECT_TRUE(f.update(1 * second).frame_draws);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_FALSE(f.context.has_avatar_instance);
        EXPECT_EQ(f.context.object_cache.entry_count, 1u); // the room's, nothing half-made
        EXPECT_EQ(f.context.scene.materials.count, materials);

        // The hold starts with the next frame (after a stall, once the server-wide hold of
        // a second is over); until it ends nothing is asked for.
        const std::size_t requests = f.http.requestCount();
        const std::int64_t retry_at = c.stalled ? 3 * second + 1 : 2 * second + 1;
        f.update(1 * second + 1);
        if (c.stalled) {
            f.update(2 * second + 1); // the server-wide hold ends, the avatar's starts
        }
        f.update(retry_at - 1);
        EXPECT_EQ(f.http.requestCount(), requests);
        EXPECT_EQ(log.lines(), Strings{});

        // The next try fails too. Where the prefab came before the stalled file, the server
        // has answered since the last failure: that path alone fails, and the avatar's own
        // hold doubles while the server-wide one starts afresh.
        const bool outage = c.stalled && c.path == "/prefab/avatar";
        f.update(retry_at);
        const Strings again = log.lines();
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again.back().substr(again.back().find("retry_ms=")),
                  outage ? "retry_ms=1000" : "retry_ms=2000");
        if (c.stalled) {
            EXPECT_EQ(again.front(), (outage ? unreachable(2, 2000) : unreachable(1, 1000)).front());
        }
        EXPECT_GT(f.http.requestCount(), requests);

        // The server recovers: the avatar appears once its hold is over, and stays.
        f.http.failing.clear();
        f.http.stalled.clear();
        f.update(retry_at + 1);
        const std::int64_t made_at = retry_at + (c.stalled ? 3 : 2) * second + 1;
        if (c.stalled) {
            f.update(retry_at + (outage ? 2 : 1) * second + 1); // the server-wide hold ends
        }
        f.update(made_at - 1);
        EXPECT_FALSE(f.context.has_avatar_instance);
        f.update(made_at);
        EXPECT_TRUE(f.context.has_avatar_instance);
        EXPECT_EQ(log.lines(), Strings{});
        const std::size_t made = f.http.requestCount();
        f.update(made_at + second);
        EXPECT_EQ(f.http.requestCount(), made);
    }
}

// Content that arrives but does not match the signed index is not a server's passing
// trouble: for the avatar it still ends the session.
TEST(ContentHold, TheAvatarsMismatchedContentStillEndsTheSession) {
    const std::vector<std::pair<std::string, lib::Error>> cases = {
        {"/mesh/avatar", lib::Error::MeshHashFailed},
        {"/material/blue", lib::Error::MaterialHashFailed},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        Session f;
        f.bootstrap();
        runtime_harness::Bytes tampered = f.http.bodies.at(path);
        tampered.back() ^= 1;
        f.http.serve(path, tampered);
        rt::FrameOutput out{};
        const auto result =
            rt::update(f.context, client::render::coordinate::default_coordinate_context, f.frame(second), out);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
    }
}

// The avatar is made in the first frame, before any entity. One that waits for its content
// keeps that place: a crowd leaves the scene's last instance to it, however often the
// entities left out are spawned again, and the avatar takes it once its content comes.
TEST(ContentHold, AWaitingAvatarKeepsItsPlaceBesideACrowd) {
    constexpr std::uint32_t max_instances = client::render::scene::max_instances;
    Session f;
    f.bootstrap();
    f.http.fail("/prefab/avatar");
    f.pushDatagram("delta_crowd");
    f.update(1 * second);
    ASSERT_FALSE(f.context.has_avatar_instance);
    EXPECT_EQ(f.context.scene.instances.count, max_instances - 1);
    f.http.failing.clear();
    std::int64_t counter = 1 * second;
    for (int frame = 1; frame <= 5 * 60 && !f.context.has_avatar_instance; ++frame) {
        if (frame % 30 == 0) {
            f.pushDatagram("delta_crowd");
        }
        ASSERT_TRUE(f.update(counter += second / 60).frame_draws);
    }
    EXPECT_TRUE(f.context.has_avatar_instance);
    EXPECT_EQ(f.context.scene.instances.count, max_instances);
}

// Start-up steps share one clock reading: a hold begun there lasts until the main loop.
TEST(ContentHold, AHoldBegunDuringStartUpLastsThroughIt) {
    SessionFixture f;
    f.stream.push(streamBytes(f.b["welcome"]));
    bool welcomed = false;
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(rt::advanceSessionBootstrap(f.context, f.frame(0), welcomed));
    }
    ASSERT_TRUE(welcomed);
    f.http.unreachable = true;
    f.stream.push(streamBytes(f.b["horizon_load_ab"]));
    LogCapture log;
    for (int step = 0; step < 20; ++step) {
        ASSERT_TRUE(rt::advanceSessionBootstrap(f.context, f.frame(0), welcomed));
    }
    EXPECT_EQ(f.http.requestCount("/chunk/0_0_0"), 1u);
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), 0u);
    EXPECT_FALSE(rt::sessionBootstrapComplete(f.context, welcomed));
    EXPECT_FALSE(fb::mayFetch(f.context.fetch_backoff));
    // The first frame of the loop starts the hold; a second later fetches go again.
    fb::setClock(f.context.fetch_backoff, 10, second);
    EXPECT_FALSE(fb::mayFetch(f.context.fetch_backoff));
    fb::setClock(f.context.fetch_backoff, 10 + second, second);
    EXPECT_TRUE(fb::mayFetch(f.context.fetch_backoff));
}

TEST(ContentHold, HoldsDoubleUpToTheCap) {
    fb::Backoff backoff;
    fb::initialize(backoff);
    test_support::takeLogLines();
    const std::vector<std::uint32_t> holds = {1000,   2000,   4000,   8000,   16000, 32000,
                                               64000, 128000, 256000, 300000, 300000};
    std::int64_t clock = 0;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        SCOPED_TRACE(i);
        fb::recordUnreachable(backoff, 0);
        EXPECT_EQ(backoff.hold_milliseconds, holds[i]);
        EXPECT_FALSE(fb::mayFetch(backoff));
        fb::setClock(backoff, clock += 1, 1000);
        fb::setClock(backoff, clock += holds[i] - 1, 1000);
        EXPECT_FALSE(fb::mayFetch(backoff));
        fb::setClock(backoff, clock += 1, 1000);
        EXPECT_TRUE(fb::mayFetch(backoff));
    }
    EXPECT_EQ(test_support::takeLogLines().size(), holds.size());
    fb::recordSuccess(backoff);
    EXPECT_TRUE(fb::mayFetch(backoff));
    fb::recordUnreachable(backoff, 0);
    EXPECT_EQ(backoff.hold_milliseconds, 1000u);

    // A hold that does not fit in the counter lasts for good rather than overflow.
    fb::setClock(backoff, clock + 1, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(backoff.hold_started);
    EXPECT_FALSE(fb::mayFetch(backoff));
    fb::setClock(backoff, std::numeric_limits<std::int64_t>::max() - 1, 1000);
    EXPECT_FALSE(fb::mayFetch(backoff));
}

// Holds keep fetches back, nothing else: an entity whose mesh is cached is made during one.
TEST(ContentHold, AnEntityWhoseMeshIsCachedIsMadeDuringAHold) {
    Session f;
    f.bootstrap();
    f.update(0);
    ASSERT_TRUE(f.context.has_avatar_instance); // the avatar's mesh 3 is cached
    f.http.unreachable = true;
    f.manifestFar(1 * second);
    ASSERT_FALSE(fb::mayFetch(f.context.fetch_backoff));
    f.pushDatagram("delta_spawn_other"); // an entity wearing mesh 3
    f.update(1 * second + 1);
    EXPECT_TRUE(f.context.entity_table.slots[1].has_instance);
}

// ---- Healing: one broken path, an outage ----

constexpr std::int64_t frame_step = second / 20;

// Frames every 50 ms over [from, to): `before(counter)` runs ahead of each.
template <typename Before>
void runFrames(Session& f, std::int64_t from, std::int64_t to, Before before) {
    for (std::int64_t counter = from; counter < to; counter += frame_step) {
        before(counter);
        f.update(counter);
    }
}

bool entityDrawn(const Session& f) { return f.context.entity_table.slots[1].has_instance; }
bool chunkBLoaded(const Session& f) { return f.context.chunk_state.loaded_count == 2; }

// A server that serves everything but one path, which keeps failing (stalled or refused),
// holds back only what needs that path: a chunk of a manifest that comes meanwhile and an
// entity arrive within seconds, while the broken path is asked for again only under its own
// hold (never in two frames running, never within a second, ever more rarely), and its
// requester appears once the path heals, within the holds current then.
TEST(ContentHold, OneBrokenPathHoldsBackNothingElse) {
    struct Case {
        std::string path;
        bool stalled;
        bool avatar; // the avatar needs the path; else only the entity does
    };
    const std::vector<Case> cases = {
        {"/prefab/avatar", true, true},
        {"/prefab/avatar", false, true},
        {"/mesh/avatar", true, false},
        {"/mesh/avatar", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.stalled ? " stalled" : " refused"));
        Session f;
        f.bootstrap();
        if (!c.avatar) {
            f.context.avatar_prefab_id = 0; // the entity alone wears mesh 3
        }
        if (c.stalled) {
            f.http.stall(c.path);
        } else {
            f.http.fail(c.path);
        }
        std::vector<std::int64_t> broken_at;
        std::int64_t chunk_at = -1;
        std::int64_t entity_at = -1;
        const auto watch = [&](std::int64_t counter) {
            if (f.http.requestCount(c.path) > broken_at.size()) {
                broken_at.push_back(counter);
            }
            if (chunk_at < 0 && chunkBLoaded(f)) {
                chunk_at = counter;
            }
            if (entity_at < 0 && entityDrawn(f)) {
                entity_at = counter;
            }
        };
        std::int64_t last = 0;
        runFrames(f, 1 * second, 21 * second, [&](std::int64_t counter) {
            watch(last);
            last = counter;
            if (counter % second == 0) {
                f.pushDatagram("delta_spawn_other"); // the server repeats its spawn records
            }
            if (counter == 3 * second / 2) {
                f.stream.push(streamBytes(f.b["horizon_load_b"]));
            }
        });
        watch(last);

        // A chunk the server-wide hold kept back is asked for as soon as that hold is over
        // (it started with the frame after the failure at 1 s), not after a hold of its own.
        EXPECT_GE(chunk_at, 0);
        EXPECT_LE(chunk_at, 2 * second + 3 * frame_step);
        if (c.avatar) {
            EXPECT_GE(entity_at, 0);
            EXPECT_LE(entity_at, 4 * second);
            EXPECT_FALSE(f.context.has_avatar_instance);
        } else {
            EXPECT_LT(entity_at, 0);
        }
        ASSERT_GE(broken_at.size(), 2u);
        EXPECT_LE(broken_at.size(), 6u);
        for (std::size_t i = 1; i < broken_at.size(); ++i) {
            EXPECT_GT(broken_at[i] - broken_at[i - 1], second) << i;
            EXPECT_GE(broken_at[i] - broken_at[i - 1], broken_at[1] - broken_at[0]) << i;
        }

        // The path heals: its requester comes within the holds that were current then.
        f.http.failing.clear();
        f.http.stalled.clear();
        const fb::Backoff& own =
            c.avatar ? f.context.avatar_backoff : f.context.mesh_fetch_holds[0].backoff;
        const std::int64_t bound = 21 * second +
                                   (own.hold_milliseconds + f.context.fetch_backoff.hold_milliseconds) *
                                       (second / 1000) +
                                   3 * second;
        std::int64_t healed_at = -1;
        runFrames(f, 21 * second, bound, [&](std::int64_t counter) {
            if (counter % second == 0) {
                f.pushDatagram("delta_spawn_other");
            }
            if (healed_at < 0 && (c.avatar ? f.context.has_avatar_instance : entityDrawn(f))) {
                healed_at = counter;
            }
        });
        EXPECT_TRUE(c.avatar ? f.context.has_avatar_instance : entityDrawn(f));
    }
}

// Where nothing else is asked for, a path that keeps timing out looks like a dead server and
// the server-wide hold grows. A manifest that comes long after is still not held for it:
// once every failure was at that one path, a request for another path goes out as a probe
// a second into the hold, and its answer ends the hold.
TEST(ContentHold, AManifestLongAfterOnePathBrokeIsNotHeldForIt) {
    for (const std::int64_t named_s : {30, 200}) {
        SCOPED_TRACE(named_s);
        Session f;
        f.bootstrap();
        f.http.stall("/prefab/avatar");
        std::int64_t loaded_at = -1;
        runFrames(f, 1 * second, (named_s + 10) * second, [&](std::int64_t counter) {
            if (counter == named_s * second) {
                ASSERT_GT(f.context.fetch_backoff.hold_milliseconds, 4000u); // it has grown
                f.stream.push(streamBytes(f.b["horizon_load_b"]));
            }
            if (loaded_at < 0 && chunkBLoaded(f)) {
                loaded_at = counter;
            }
        });
        ASSERT_GE(loaded_at, 0);
        EXPECT_LE(loaded_at - named_s * second, 1 * second + 3 * frame_step);
        EXPECT_FALSE(f.context.has_avatar_instance);
    }
}

// A probe never goes to the path that failed, and a chunk refused its probe that way waits
// under a hold of its own: it is not asked for, and logged, every frame of the hold.
TEST(ContentHold, AProbeRefusedToTheFailedPathIsNotTriedEveryFrame) {
    Session f;
    f.bootstrap();
    f.http.stall("/chunk/1_0_0");
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    std::int64_t counter = 1 * second;
    const fb::Backoff& server = f.context.fetch_backoff;
    // Chunk B alone keeps failing until the hold is long and a probe may go.
    for (; counter < 60 * second && !(server.hold_milliseconds >= 4000 && !fb::mayFetch(server) &&
                                       fb::mayProbe(server));
         counter += frame_step) {
        f.update(counter);
    }
    ASSERT_TRUE(fb::mayProbe(server) && !fb::mayFetch(server));
    const std::size_t asked = f.http.requestCount("/chunk/1_0_0");
    // The horizon drops chunk B and names it again: a new owed chunk, on the failed path.
    f.stream.push(streamBytes(f.b["horizon_unload_b"]));
    f.update(counter += frame_step);
    LogCapture log;
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    while (!fb::mayFetch(server)) {
        f.update(counter += frame_step);
    }
    const Strings lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "chunk fetch failed id=(1,0,0)"), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), asked);
}

// Two paths that keep timing out take turns to hold the server: a chunk the hold merely
// kept back goes first when the hold ends, ahead of the broken paths' own retries, so it
// arrives within the hold current when it was named.
TEST(ContentHold, TwoBrokenPathsTakingTurnsStarveNothingHeldBack) {
    const std::vector<std::vector<std::string>> cases = {
        {"/chunk/5_0_5", "/chunk/6_0_5"},
        {"/prefab/avatar", "/chunk/5_0_5"},
    };
    for (const std::vector<std::string>& stalls : cases) {
        SCOPED_TRACE(stalls[0] + " " + stalls[1]);
        Session f;
        f.bootstrap();
        for (const std::string& path : stalls) {
            f.http.stall(path);
        }
        std::int64_t named_at = -1;
        std::int64_t bound = 0;
        std::int64_t loaded_at = -1;
        runFrames(f, 1 * second, 200 * second, [&](std::int64_t counter) {
            if (counter == 1 * second) {
                f.stream.push(streamBytes(f.b["horizon_load_far"]));
            }
            const fb::Backoff& server = f.context.fetch_backoff;
            if (named_at < 0 && counter >= 10 * second && server.hold_started && !fb::mayFetch(server)) {
                named_at = counter;
                bound = server.retry_at + 3 * frame_step;
                f.stream.push(streamBytes(f.b["horizon_load_b"]));
            }
            if (loaded_at < 0 && chunkBLoaded(f)) {
                loaded_at = counter;
            }
        });
        ASSERT_GE(named_at, 0);
        ASSERT_GE(loaded_at, 0);
        EXPECT_LE(loaded_at, bound);
    }
}

// Requesters that keep failing take turns at the one try each server-wide hold leaves: the
// last to fail goes last, and an owed chunk retried goes behind the others. Here the whole
// server is down and four chunks are owed: each is asked for again.
TEST(ContentHold, RequestersThatKeepFailingTakeTurns) {
    Session f;
    f.bootstrap();
    f.update(0);
    f.http.unreachable = true;
    runFrames(f, 1 * second, 200 * second, [&](std::int64_t counter) {
        if (counter == 1 * second) {
            f.stream.push(streamBytes(f.b["horizon_load_far"]));
            f.stream.push(streamBytes(f.b["horizon_load_b"]));
        }
    });
    for (const std::string path : {"/chunk/5_0_5", "/chunk/6_0_5", "/chunk/7_0_5", "/chunk/1_0_0"}) {
        EXPECT_GE(f.http.requestCount(path), 2u) << path;
    }

    // The avatar's prefab and an entity's mesh keep timing out, and come before the chunks
    // in every frame; chunk B, which failed beside them, still gets its turn and loads
    // within a few holds once its path heals.
    Session g;
    g.bootstrap();
    g.http.stall("/prefab/avatar");
    g.http.stall("/mesh/avatar"); // the entity's mesh
    g.http.stall("/chunk/1_0_0");
    std::int64_t healed_at = -1;
    std::int64_t loaded_at = -1;
    std::size_t probes_after = 0;
    runFrames(g, 1 * second, 300 * second, [&](std::int64_t counter) {
        if (counter == 1 * second) {
            g.stream.push(streamBytes(g.b["horizon_load_b"]));
        }
        if (counter % second == 0) {
            g.pushDatagram("delta_spawn_other");
        }
        if (healed_at < 0 && g.http.requestCount("/chunk/1_0_0") >= 2 && g.http.requestCount("/prefab/avatar") >= 2 &&
            g.http.requestCount("/mesh/avatar") >= 2) {
            healed_at = counter;
            g.http.stalled.erase("/chunk/1_0_0");
            probes_after = g.http.requestCount();
        }
        if (loaded_at < 0 && chunkBLoaded(g)) {
            loaded_at = counter;
            probes_after = g.http.requestCount() - probes_after;
        }
    });
    ASSERT_GE(healed_at, 0);
    ASSERT_GE(loaded_at, 0);
    EXPECT_LE(probes_after, 4u); // B's turn came within three failed probes of the others
    EXPECT_FALSE(g.context.has_avatar_instance);
}

// After an outage everything it held back arrives without the player moving and without a
// new manifest: the chunk of the manifest that came during it, the avatar and the entity
// that is still spawned, within a few seconds of the end of the server-wide hold current
// when the server came back. During the outage at most one request goes out per hold.
TEST(ContentHold, AnOutageLeavesNoHoles) {
    Session f;
    f.bootstrap();
    f.http.unreachable = true;
    const std::size_t before = f.http.requestCount();
    std::size_t seen = before;
    runFrames(f, 1 * second, 25 * second, [&](std::int64_t counter) {
        EXPECT_LE(f.http.requestCount() - seen, 1u) << counter;
        seen = f.http.requestCount();
        if (counter % second == 0) {
            f.pushDatagram("delta_spawn_other");
        }
        if (counter == 2 * second) {
            f.stream.push(streamBytes(f.b["horizon_load_b"]));
        }
    });
    EXPECT_LE(f.http.requestCount() - before, 7u);
    EXPECT_FALSE(chunkBLoaded(f));
    EXPECT_FALSE(f.context.has_avatar_instance);
    EXPECT_FALSE(entityDrawn(f));

    // The avatar was the first to try after each hold: its own hold must not have grown.
    f.http.unreachable = false;
    const fb::Backoff& server = f.context.fetch_backoff;
    ASSERT_TRUE(server.holding);
    const std::int64_t server_free =
        server.hold_started ? server.retry_at
                            : 25 * second + server.hold_milliseconds * (second / 1000);
    const std::int64_t bound = server_free + 3 * second;
    runFrames(f, 25 * second, bound, [&](std::int64_t counter) {
        if (counter % second == 0) {
            f.pushDatagram("delta_spawn_other");
        }
    });
    EXPECT_TRUE(chunkBLoaded(f));
    EXPECT_TRUE(f.context.has_avatar_instance);
    EXPECT_TRUE(entityDrawn(f));
    EXPECT_EQ(f.context.owed_chunks.count, 0u);
}

// A chunk that failed, at its own file or at the prefab it places, is asked for again under
// a hold of its own (a second from the frame after the failure, doubling while the server
// refuses), and loads once it can; a chunk the download already put in the disk cache is
// read from there. A chunk a later manifest unloads is not asked for again.
TEST(ContentHold, AFailedChunkIsAskedForAgainUntilItLoadsOrLeaves) {
    for (const std::string path : {"/chunk/1_0_0", "/prefab/spawn"}) {
        SCOPED_TRACE(path);
        Session f;
        f.bootstrap();
        f.update(0);
        f.http.fail(path);
        f.stream.push(streamBytes(f.b["horizon_load_b"]));
        const std::size_t earlier = f.http.requestCount(path); // chunk A's prefab
        std::vector<std::int64_t> asked_at;
        LogCapture log;
        runFrames(f, 1 * second, 6 * second, [&](std::int64_t counter) {
            if (f.http.requestCount(path) - earlier > asked_at.size()) {
                asked_at.push_back(counter - frame_step); // the frame before asked
            }
        });
        ASSERT_EQ(asked_at.size(), 3u);
        EXPECT_EQ(asked_at[0], 1 * second);
        // A hold counts from the frame after the failure; a retried chunk that comes from
        // the disk cache fetches its prefab in the frame after the retry.
        const std::int64_t lag = path == "/chunk/1_0_0" ? 1 : 2;
        EXPECT_EQ(asked_at[1] - asked_at[0], 1 * second + lag * frame_step);
        EXPECT_EQ(asked_at[2] - asked_at[1], 2 * second + lag * frame_step);
        const Strings lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "chunk retry id=(1,0,0)"), 2);

        // Healed: the next retry, four seconds on, loads it.
        f.http.failing.clear();
        const std::int64_t loads_at = asked_at[2] + 4 * second + 2 * frame_step; // applied after the retry
        runFrames(f, 6 * second, loads_at, [](std::int64_t) {});
        EXPECT_FALSE(chunkBLoaded(f));
        f.update(loads_at);
        EXPECT_TRUE(chunkBLoaded(f));
        EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), path == "/chunk/1_0_0" ? 4u : 1u);
        EXPECT_EQ(f.context.owed_chunks.count, 0u);
    }

    Session f;
    f.bootstrap();
    f.update(0);
    f.http.fail("/chunk/1_0_0");
    f.stream.push(streamBytes(f.b["horizon_load_b"]));
    f.update(1 * second);
    f.stream.push(streamBytes(f.b["horizon_unload_b"]));
    runFrames(f, 1 * second + 1, 20 * second, [](std::int64_t) {});
    EXPECT_EQ(f.http.requestCount("/chunk/1_0_0"), 1u);
    EXPECT_EQ(f.context.owed_chunks.count, 0u);
}

// The owed table keeps the chunks most recently asked for: a full one gives up the longest
// owed; asking again for an owed chunk takes its newer hash and keeps its place; a chunk that
// loads or leaves is settled wherever it stands.
TEST(ContentHold, TheLongestOwedChunkIsGivenUpWhenTheTableIsFull) {
    Session f;
    f.bootstrap();
    const auto id = [](int x) { return common::spatial::chunk::ChunkID{static_cast<std::int16_t>(x), 0, 9}; };
    for (int x = 0; x <= static_cast<int>(rt::max_owed_chunks); ++x) {
        rt::oweChunk(f.context, id(x), 100 + x);
    }
    rt::oweChunk(f.context, id(5), 7);
    rt::settleOwedChunk(f.context, id(9));
    const rt::OwedChunks& owed = f.context.owed_chunks;
    ASSERT_EQ(owed.count, rt::max_owed_chunks - 1);
    std::vector<int> xs;
    for (std::uint32_t i = 0; i < owed.count; ++i) {
        xs.push_back(owed.entries[i].chunk_id.x);
    }
    std::vector<int> expected;
    for (int x = 1; x <= static_cast<int>(rt::max_owed_chunks); ++x) {
        if (x != 9) {
            expected.push_back(x);
        }
    }
    EXPECT_EQ(xs, expected);
    EXPECT_EQ(owed.entries[4].expected_hash, 7u);
    rt::oweChunk(f.context, {0, 0, 0}, 1); // chunk A is loaded: nothing is owed for it
    EXPECT_EQ(owed.count, rt::max_owed_chunks - 1);
}

} // namespace
