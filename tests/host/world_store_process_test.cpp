// The world store against a second program (tests/host/store_helper.cpp)
// that holds a database's lock or is killed while saving, and on a full
// disk: these need fork, signals and a tmpfs mount, Linux's.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <random>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store_rounds.h"
#include "store_test.h"
#include "world_store.h"

namespace fs = std::filesystem;
using namespace store_test;

namespace {

// ---- Locks ----

struct Child {
    pid_t pid = -1;
    // Closing the input end is how a helper is told to finish without a signal.
    int out = -1, in = -1;  // its standard output, and its standard input
    std::string buffer;     // what it printed that is not a whole line yet

    // Its next line, waiting until deadline at most; empty when none came.
    std::string read_line(std::chrono::steady_clock::time_point deadline) {
        // Lines already buffered are handed out before the clock is looked at, so they are
        // returned even after the deadline. One read may bring several lines or only part of one.
        for (;;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            // Worked out again on each pass, so output that trickles in without a line break
            // cannot stretch the wait past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[256];
            const ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string read_line(std::chrono::milliseconds limit) { return read_line(std::chrono::steady_clock::now() + limit); }

    // Ends it (with signal, or by ending its input) and answers its status;
    // the lines it printed before it ended stay to be read.
    int stop(int signal) {
        // Must come before the wait: with signal 0, the end of its input is all that tells the
        // helper to finish.
        if (in >= 0) close(in);
        if (signal) kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        char chunk[256];
        // The pipe keeps what was written before the process died. Its write end closed with the
        // process, so this loop reaches the end of the data instead of blocking.
        for (ssize_t n; (n = read(out, chunk, sizeof chunk)) > 0;) buffer.append(chunk, static_cast<std::size_t>(n));
        close(out);
        out = -1;
        return status;
    }
    // Hands out whole lines only. A number cut short by the kill stays in the buffer, so it cannot
    // be mistaken for a smaller round.
    std::vector<std::string> rest() {
        std::vector<std::string> lines;
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) lines.push_back(buffer.substr(0, end));
        return lines;
    }
};

// Runs the helper with a pipe on its standard input and another on its standard output; the caller
// must call stop to reap it and close them.
Child start_helper(std::vector<std::string> args) {
    int to_child[2], from_child[2];
    EXPECT_EQ(pipe(to_child), 0);
    EXPECT_EQ(pipe(from_child), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        // If the child kept its own copy of this write end, its input would never come to an end
        // when the parent closes the other copy.
        close(to_child[1]);
        close(from_child[0]);
        std::vector<char*> argv{const_cast<char*>(STORE_HELPER)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(STORE_HELPER, argv.data());
        // Reached only when execv fails. Plain exit would run the test program's exit handlers and
        // flush its copied output buffers a second time.
        _exit(127);
    }
    close(to_child[0]);
    // While the parent held this end open, the draining loop in stop would never see the end of
    // the output.
    close(from_child[1]);
    child.in = to_child[1];
    child.out = from_child[0];
    return child;
}

TEST_F(StoreTest, AWorldLockedByAnotherProgramIsToldAndNotChanged) {
    WorldStore store(saves.string());
    const Regions first{{{0, 0}, cells_of({0, 0}, 10, 1)}};
    ASSERT_FALSE(store.save("w", {first, {}, {}}));
    Child holder = start_helper({"hold-lock", (saves / "worlds" / "w.sqlite3").string()});
    // The helper's word that it holds the lock; saving before it arrives could succeed and prove
    // nothing.
    ASSERT_EQ(holder.read_line(std::chrono::seconds(10)), "locked");
    const auto start = std::chrono::steady_clock::now();
    StoreResult e = store.save("w", {{{{1, 1}, cells_of({1, 1}, 10, 2)}}, {}, {}});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, StoreCode::Locked) << e->text;
    EXPECT_NE(e->text.find("locked by another program"), std::string::npos) << e->text;
    EXPECT_LT(waited, std::chrono::seconds(3)) << "a lock is waited for a short while only";
    // Reading goes on while another program writes.
    WorldData data;
    EXPECT_FALSE(store.load("w", data)) << "read while locked";
    // Exactly the first save: region {1, 1} from the refused one must not show.
    EXPECT_EQ(data.regions, first);
    // Status 0 means a normal exit with code 0, and once the process is gone so is its lock.
    EXPECT_EQ(holder.stop(0), 0);
    EXPECT_FALSE(store.save("w", {{{{1, 1}, cells_of({1, 1}, 10, 2)}}, {}, {}})) << "saved once the lock is let go";
}

// ---- Full disk ----

class FullDiskTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        fs::create_directories(saves);
        if (mount("tmpfs", saves.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a small file system here (" << std::strerror(errno) << "): needs root";
        // The skip above returns from SetUp, so this stays false without a mount and TearDown
        // leaves the folder alone.
        mounted = true;
    }
    void TearDown() override {
        // Detaching works even if a file in there is still open, and it comes before the base
        // class's own teardown.
        if (mounted) umount2(saves.c_str(), MNT_DETACH);
        StoreTest::TearDown();
    }
    bool mounted = false;
};

// Fills the file system at dir up to its last few blocks.
void fill(const fs::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Without a buffer, a write that finds no room comes back short at once, which is what ends
    // the loop below.
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
}

TEST_F(FullDiskTest, ASaveOnAFullDiskIsToldAndTheLastSaveStaysWhole) {
    WorldStore store(saves.string());
    Regions first;
    for (int rx = 0; rx < 5; ++rx) first[{rx, 0}] = cells_of({rx, 0}, 200, 1);
    // The round number is saved with the regions, so a later load shows which save it is seeing.
    ASSERT_FALSE(store.save("w", {first, {}, {{"round", std::int64_t{1}}}}));
    fill(saves / "filler");
    Regions big;
    for (int rx = 0; rx < 20; ++rx) big[{rx, 0}] = cells_of({rx, 0}, 3000, 2);
    StoreResult e = store.save("w", {big, {}, {{"round", std::int64_t{2}}}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, StoreCode::Full) << e->text;
    EXPECT_NE(e->text.find("the disk is full"), std::string::npos) << e->text;
    // A new world cannot be made either, and leaves nothing behind.
    StoreResult made = store.save("other", {first, {}, {}});
    // A small world may still fit in the last free blocks, so success is allowed; a failure must
    // be for want of room.
    if (made) {
        EXPECT_EQ(made->code, StoreCode::Full) << made->text;
    }
    // Checked through the store that met the failure and through a fresh one, which has only the
    // disk to go by.
    for (auto* s : {&store, new WorldStore(saves.string())}) {
        WorldData data;
        ASSERT_FALSE(s->load("w", data));
        EXPECT_EQ(data.regions, first);
        EXPECT_EQ(data.meta.at("round"), MetaValue(std::int64_t{1}));
        if (s != &store) delete s;
    }
    fs::remove(saves / "filler");
    ASSERT_FALSE(store.save("w", {big, {}, {{"round", std::int64_t{2}}}})) << "saved once there is room";
    WorldData data;
    ASSERT_FALSE(store.load("w", data));
    for (const auto& [key, cells] : big) EXPECT_EQ(data.regions.at(key), cells);
}

// ---- Killed while saving ----

TEST_F(StoreTest, KilledAtRandomMomentsEveryRestartOpensEachRegionAsItsLastCompletedSave) {
    // The helper and store_world_after get the same seed, so the expected world follows from the
    // round number alone. Only the moment of the kill is random.
    const std::uint64_t seed = 29;
    std::mt19937 rng(std::random_device{}());
    std::int64_t reported = 0;
    int kills_midway = 0;
    for (int run = 0; run < 25; ++run) {
        Child child = start_helper({"save-loop", saves.string(), "w", std::to_string(seed)});
        // The wait may be as short as 0 ms, so a kill can come before the first save has made the
        // world.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng));
        while (std::chrono::steady_clock::now() < until)
            if (std::string line = child.read_line(until); !line.empty()) reported = std::max<std::int64_t>(reported, std::stoll(line));
        const int status = child.stop(SIGKILL);
        // Also catches a helper that could not be started, which would exit with 127 instead of
        // dying by the signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the helper ended by itself: " << status;
        // What it printed before the kill has landed.
        for (const std::string& line : child.rest()) reported = std::max<std::int64_t>(reported, std::stoll(line));
        WorldStore store(saves.string());
        WorldData data;
        StoreResult e = store.load("w", data);
        // A missing world is fine only as long as no round was ever reported saved.
        if (e && e->code == StoreCode::Missing) {
            EXPECT_EQ(reported, 0);
            continue;
        }
        ASSERT_FALSE(e) << error_text(e);
        const std::int64_t round = data.meta.contains("round") ? std::get<std::int64_t>(data.meta.at("round")) : 0;
        EXPECT_GE(round, reported) << "a save that had landed was lost";
        // A round is reported after its save, so the disk may be one ahead at most: with 7
        // reported, 7 or 8 is right and 9 is not.
        EXPECT_LE(round, reported + 1);
        if (round > reported) ++kills_midway;
        ASSERT_EQ(data.regions, store_world_after(seed, round)) << "after round " << round << ", run " << run;
        // Carries over a round that landed unreported, so the next run may not fall back behind
        // it.
        reported = round;
    }
    std::printf("killed 25 times, %lld rounds saved, %d kills came between a save landing and its report\n", static_cast<long long>(reported),
                kills_midway);
    // Without a single landed save, the checks above would have passed on nothing.
    EXPECT_GT(reported, 0);
}

}  // namespace
