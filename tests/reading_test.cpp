// Reading the members: on one core (one member at a time, or in batches) and on all the cores
// the run may use (on worker threads from three cores on), a run prints the same lines and
// writes the same archive, and fails at the same member with the same lines.
#include "packer_test.h"

namespace {

class Reading : public PackerTest {
protected:
    // Runs the tool on `listing` on one core and on every core, and expects the same status,
    // output and archive (or none) of both; returns the run on every core.
    tool_run same_on_every_core(const std::string& listing) {
        const fs::path archive_path = root / "game.VEK";
        const bool previous = fs::exists(archive_path);
        const std::string before = previous ? read(archive_path) : "";
        run_options one_core;
        one_core.cores = 1;
        const tool_run alone = run_tool({listing}, root, one_core);
        const std::string archive = fs::exists(archive_path) ? read(archive_path) : "";
        fs::remove(archive_path);
        if (previous) write(archive_path, before);
        const tool_run all = run_tool({listing}, root);
        EXPECT_EQ(all.status, alone.status);
        EXPECT_EQ(all.output, alone.output);
        EXPECT_TRUE((fs::exists(archive_path) ? read(archive_path) : "") == archive)
            << "another archive on every core than on one";
        return all;
    }
};

// Sizes around the read-ahead buffer a worker keeps, the read-ahead limit and the size from
// which members are copied, in an order that mixes them.
TEST_F(Reading, EveryCoreCountPacksTheSameArchive) {
    const std::size_t sizes[] = {0,
                                 1,
                                 4095,
                                 16 << 10,
                                 (16 << 10) + 1,
                                 300000,
                                 (1 << 20) - 1,
                                 1 << 20,
                                 (1 << 20) + 7,
                                 5,
                                 (16 << 10) - 1,
                                 64};
    std::string listing;
    std::vector<packed_member> expected;
    for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const std::string name = "d" + std::to_string(round % 3) + "\\m" +
                                     std::to_string(round) + "_" + std::to_string(i);
            const std::string bytes =
                patterned(sizes[(i + round) % std::size(sizes)], round * 31 + static_cast<int>(i));
            listing += name + "\r\n";
            write(root / "game" / ("d" + std::to_string(round % 3)) /
                      ("m" + std::to_string(round) + "_" + std::to_string(i)),
                  bytes);
            expected.push_back({name, bytes});
        }
    }
    write(root / "game.QOR", listing);

    const tool_run run = same_on_every_core("game.QOR");

    EXPECT_EQ(run.status, 0) << run.output.substr(0, 400);
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

// A run that fails part way: a member missing, then a folder listed as a member, then the
// rest, which are looked at but not read.
TEST_F(Reading, EveryCoreCountFailsAtTheSameMember) {
    std::string listing;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "m" + std::to_string(i);
        listing += name + "\r\n";
        if (i == 120) continue;  // missing
        if (i == 150) {
            fs::create_directories(root / "game" / name);
            continue;
        }
        write(root / "game" / name, patterned(static_cast<std::size_t>(i * 37 % 5000), i));
    }
    write(root / "game.QOR", listing);
    write(root / "game.VEK", "an older archive");

    const tool_run run = same_on_every_core("game.QOR");

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("Working on " + native("game/m120") + "... ERROR: Unable to open \"" +
                              native("game/m120") + "\""),
              std::string::npos)
        << run.output.substr(run.output.size() > 600 ? run.output.size() - 600 : 0);
    EXPECT_NE(run.output.find(native("game/m150")), std::string::npos);
    EXPECT_TRUE(read(root / "game.VEK") == "an older archive");
}

}  // namespace
