// Replacing a previous archive, links at the archive path, and what killed or parallel runs leave.
#include "packer_test.h"

#ifndef _WIN32
#include <sys/file.h>
#include <sys/xattr.h>
#endif

namespace {

// The end-to-end tests of replacing an archive.
class Replacing : public PackerTest {};

TEST_F(Replacing, ReplacesAPreviousArchiveOnSuccess) {
    write(root / "game.QOR", "m.bin\r\n");
    write(root / "game" / "m.bin", "new");
    write(root / "game.VEK", std::string(1000, 'o'));
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"m.bin", "new"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
    EXPECT_EQ(names_below(root),
              (std::set<std::string>{"game.QOR", "game/", "game/m.bin", "game.VEK"}))
        << "no temporary file is left";
}

// The archive path is a symbolic link: the link's final target gets the new archive (so the
// link was not replaced by a file), and the link stays as the user made it. Each case has a
// folder of its own (Windows under Wine can't remove Linux links).
TEST_F(Replacing, ASymbolicLinkAtTheArchivePathStaysALink) {
    struct Link {
        std::string at, to;
        bool absolute;
    };
    struct Case {
        const char* what;
        std::vector<Link> links;
        const char* target;
    };
    const Case cases[] = {
        {"relative link", {{"game.VEK", "install/real.VEK", false}}, "install/real.VEK"},
        {"link to a link",
         {{"game.VEK", "install/hop.VEK", false}, {"install/hop.VEK", "deep/real.VEK", false}},
         "install/deep/real.VEK"},
        {"absolute link", {{"game.VEK", "install/real.VEK", true}}, "install/real.VEK"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root / std::to_string(++number);
        fs::create_directories(folder / "install" / "deep");
        write(folder / "game.QOR", "one.dat\r\n");
        write(folder / "game" / "one.dat", "new bytes");
        write(folder / c.target, "the archive in the install folder");
        for (const Link& link : c.links) {
            if (!make_symlink(folder, link.at, link.to, link.absolute)) {
                GTEST_SKIP() << "no symbolic link can be made here";
            }
        }
        for (int tries = 0; tries < 500 && !fs::exists(folder / "game.VEK"); ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }

        const tool_run run = run_tool({"game.QOR"}, folder);

        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("okay, game.VEK should be correct."), std::string::npos);
        const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
        EXPECT_EQ(unpack(read(folder / c.target)), expected);
        EXPECT_EQ(unpack(read(folder / "game.VEK")), expected) << "read through the link";
#ifndef _WIN32
        for (const Link& link : c.links) EXPECT_TRUE(fs::is_symlink(folder / link.at)) << link.at;
#endif
        EXPECT_TRUE(temporaries(folder).empty());
        EXPECT_TRUE(temporaries(folder / "install").empty());
        EXPECT_TRUE(temporaries(folder / "install" / "deep").empty());
    }
#ifdef _WIN32
    if (under_wine()) run_linux("/bin/rm", {"-rf", linux_path(root)}, root.parent_path());
#endif
}

// A link to an archive not made yet: the archive is made where the link leads.
TEST_F(Replacing, ALinkToAnArchiveNotMadeYetGetsItMadeWhereItLeads) {
#ifdef _WIN32
    if (under_wine()) GTEST_SKIP() << "Wine shows no link that leads to no file";
#endif
    fs::create_directories(root / "install");
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "new bytes");
    if (!make_symlink(root, "game.VEK", "install/new.VEK", false)) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<packed_member> expected = {{"one.dat", "new bytes"}};
    EXPECT_EQ(unpack(read(root / "install" / "new.VEK")), expected);
#ifndef _WIN32
    EXPECT_TRUE(fs::is_symlink(root / "game.VEK"));
#endif
    EXPECT_TRUE(temporaries(root).empty());
    EXPECT_TRUE(temporaries(root / "install").empty());
}

// A run that is killed outright (SIGKILL, End task) runs no cleanup. Where its temporary file
// had no name, nothing of it is left. Where it had one, the next run on the same archive
// removes what it left, and only that, before it reads its listing.
TEST_F(Replacing, TheNextRunRemovesWhatAKilledRunLeft) {
    write_busy_listing(root, "game", 2000);
    write_busy_listing(root, "other", 2000);
    write(root / "game.VEK", "an older archive");
#ifndef _WIN32
    {
        const std::set<std::string> before = snapshot(root);
        started_tool killed = start_tool({"game.QOR"}, root);
        read_until(killed, "Working on");
        stop_now(killed);
        finish(killed);
        EXPECT_EQ(snapshot(root), before) << "an unnamed temporary file goes with the run";
    }
#endif
    for (const char* listing : {"game.QOR", "other.QOR"}) {
        named_run killed;
        if (!start_named_run(killed, {listing}, root)) GTEST_SKIP() << "strace can't trace here";
        ASSERT_TRUE(copies_members(killed.started)) << listing;
        kill_now(killed);
        finish(killed.started);
    }
    const std::vector<std::string> left = temporaries(root);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(read(root / "game.VEK"), "an older archive");

    // Cleared before the listing is read, so even by a run whose listing is refused.
    const std::string listing = read(root / "game.QOR");
    write(root / "game.QOR", "../outside.dat\r\n");
    EXPECT_EQ(run_tool({"game.QOR"}, root).status, 1);
    const std::vector<std::string> still = temporaries(root);
    ASSERT_EQ(still.size(), 1u) << "the other archive's leftover stays for its own next run";
    EXPECT_EQ(fs::path(still[0]).extension(), ".tmp");
    EXPECT_NE(std::find(left.begin(), left.end(), still[0]), left.end());
    write(root / "game.QOR", listing);

    const tool_run next = run_tool({"game.QOR"}, root);

    EXPECT_EQ(next.status, 0) << next.output.substr(next.output.size() - 200);
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
    EXPECT_EQ(temporaries(root), still);
}

#ifndef _WIN32
// Another program removes the run's named temporary file right after the run made it (the run
// is held a moment there): the run finds its name gone when it is to rename it, and says so of
// its temporary file, leaving the archive's name as it was; a run that fails anyway says in
// its error line that the file had been removed, not that it could not be removed.
TEST_F(Replacing, ATemporaryFileRemovedByAnotherProgramIsToldSo) {
    struct Case {
        const char* what;
        bool member_missing;
    };
    for (const Case& c : {Case{"a run that packs", false}, Case{"a run that fails", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "game.QOR", c.member_missing ? "one.dat\r\ngone.dat\r\n" : "one.dat\r\n");
        write(root / "game" / "one.dat", "1");
        // Held for a second once its temporary file has the mode of a new file (0666 less the
        // umask): the file is the run's own then, past the checks it makes of it.
        run_options masked;
        masked.file_mode_mask = 022;
        named_run run;
        if (!start_named_run(run, {"game.QOR"}, root, {"-e", "inject=fchmod:delay_exit=1000000"},
                             masked))
            GTEST_SKIP() << "strace can't trace here";
        std::string temporary;
        for (int tries = 0; tries < 3000 && temporary.empty(); ++tries) {
            for (const std::string& name : temporaries(root)) {
                struct stat status {};
                if (lstat((root / name).c_str(), &status) == 0 && (status.st_mode & 0777) == 0644)
                    temporary = name;
            }
            if (temporary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(temporary.empty());
        fs::remove(root / temporary);
        const tool_run ended = finish(run.started);
        EXPECT_EQ(ended.status, 1);
        const std::string told =
            c.member_missing
                ? "ERROR: Unable to open \"" + native("game/gone.dat") + "\": " + no_such_file() +
                      ". The temporary file \"" + temporary +
                      "\" had been removed by another program.\n"
                : "ERROR: The temporary file \"" + temporary +
                      "\" was removed by another program while packing; nothing was changed.\n";
        EXPECT_NE(ended.output.find(told), std::string::npos) << ended.output;
        EXPECT_FALSE(fs::exists(root / "game.VEK"));
        EXPECT_TRUE(temporaries(root).empty());
    }
}
#endif

#ifndef _WIN32
// Two runs at once on one archive that don't take turns, since they pack two listings that
// name it (`game.QOR` and `game.qor`, two files here; on Windows they are one, whose runs take
// turns): the second does not take the first one's named temporary file for a leftover, and
// finishes with a whole archive. The first then finds at the archive path a file it did not
// check, and leaves it as it is.
TEST_F(Replacing, TwoRunsAtOnceLeaveEachOthersFilesAlone) {
    write_busy_listing(root, "game", 2000);
    fs::copy_file(root / "game.QOR", root / "game.qor");
    named_run first;
    if (!start_named_run(first, {"game.QOR"}, root)) GTEST_SKIP() << "strace can't trace here";
    ASSERT_TRUE(temporaries_appear(root));

    const tool_run second = run_tool({"game.qor"}, root);
    EXPECT_EQ(second.status, 0) << second.output.substr(second.output.size() - 200);
    EXPECT_EQ(temporaries(root).size(), 1u) << "the first run's file is still there";
    const std::string archive = read(root / "game.VEK");
    EXPECT_EQ(unpack(archive).size(), 2000u);

    const tool_run first_run = finish(first.started);
    EXPECT_EQ(first_run.status, 1);
    EXPECT_NE(first_run.output.find("OK!\nERROR: \"game.VEK\" was made by another program while "
                                    "packing; nothing was changed.\n"),
              std::string::npos)
        << first_run.output.substr(first_run.output.size() - 200);
    EXPECT_EQ(read(root / "game.VEK"), archive);
    EXPECT_TRUE(temporaries(root).empty());
}
#endif

#ifndef _WIN32

// The new archive keeps the previous archive's mode, and its owner and group where the run may
// set them (as root, here); a file there that is no archive passes nothing on.
TEST_F(Replacing, ReplacingKeepsModeOwnerAndGroup) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    const bool root_user = geteuid() == 0;
    for (const mode_t mode : {0640, 0600, 0604, 0660}) {
        SCOPED_TRACE(mode);
        write(root / "game.VEK", older_archive);
        ASSERT_EQ(chmod((root / "game.VEK").c_str(), mode), 0);
        if (root_user) {
            ASSERT_EQ(chown((root / "game.VEK").c_str(), 1, unprivileged_id), 0);
        }

        const tool_run run = run_tool({"game.QOR"}, root);

        EXPECT_EQ(run.status, 0) << run.output;
        struct stat status {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        if (root_user) {
            EXPECT_EQ(status.st_uid, 1u);
            EXPECT_EQ(status.st_gid, static_cast<gid_t>(unprivileged_id));
        }
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    }
    // A file that is no archive (the runner's own notes, renamed over the archive by another
    // user of a shared folder) gives nothing: the new archive is made as any new file. Nor does
    // one that starts like an archive of another format, whose fifth byte is not this one's.
    for (const std::string& not_an_archive :
         {std::string("notes of mine"), std::string("VEKF\x01\0\0\0not this format", 24)}) {
        SCOPED_TRACE(not_an_archive.substr(0, 5));
        write(root / "game.VEK", not_an_archive);
        ASSERT_EQ(chmod((root / "game.VEK").c_str(), 0666), 0);
        run_options private_files;
        private_files.file_mode_mask = 077;
        const tool_run run = run_tool({"game.QOR"}, root, private_files);
        EXPECT_EQ(run.status, 0) << run.output;
        struct stat status {};
        ASSERT_EQ(stat((root / "game.VEK").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    }
}

// Another user's archive gives the new one nothing: its owner, mode and attributes could have
// been set by that user to read what this run packs. An ordinary user's run makes the new
// archive as any new file, its own, and says so; so does root's where users other than root
// and the archive's owner may write the folder (group-writable, or anyone's). Root keeps the
// owner, mode and attributes where only root and the owner may write it.
TEST_F(Replacing, AnotherUsersArchiveGivesTheNewOneNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the archive another owner";
    const mode_t mask = umask(0);
    umask(mask);
    struct Case {
        const char* what;
        mode_t folder_mode;
        bool as_nobody;
        bool takes;
        bool acl_for_another_user = false;  // the folder's ACL lets the user nobody write it
    };
    const Case cases[] = {
        {"nobody's run, anyone's folder", 0777, true, false},
        {"root's run, a folder only root may write", 0755, false, true},
        {"root's run, a group-writable folder", 02775, false, false},
        {"root's run, anyone's folder", 0777, false, false},
        {"root's run, a folder whose ACL lets another user write", 0755, false, false, true},
    };
    const std::string line =
        "\n- \"game.VEK\" belongs to another user who may have put it there; "
        "the new archive is made as any new file is, and is yours.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root / "shared");
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        const fs::path archive = root / "shared" / "game.VEK";
        write(archive, older_archive);
        fs::permissions(root, fs::perms::all);
        ASSERT_EQ(chmod((root / "shared").c_str(), c.folder_mode), 0);
        if (c.acl_for_another_user &&
            std::system(("setfacl -m u:" + std::to_string(unprivileged_id) + ":rwx '" +
                         (root / "shared").string() + "' 2>/dev/null")
                            .c_str()) != 0) {
            continue;  // no acl tools, or a file system without ACLs
        }
        // Planted by user 1: open to all, set-group, with an attribute of its own.
        const uid_t planter = c.as_nobody ? 0 : 1;
        ASSERT_EQ(chown(archive.c_str(), planter, planter), 0);
        ASSERT_EQ(chmod(archive.c_str(), 02777), 0);
        const bool attribute = setxattr(archive.c_str(), "user.planted", "x", 1, 0) == 0;
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"game.QOR"}, root / "shared", options);

        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id
                         << " from this folder";
        }
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(run.output.find(line) != std::string::npos, !c.takes) << run.output;
        struct stat status {};
        ASSERT_EQ(stat(archive.c_str(), &status), 0);
        const uid_t runner = c.as_nobody ? static_cast<uid_t>(unprivileged_id) : 0;
        EXPECT_EQ(status.st_mode & 07777, c.takes ? 0777u : (0666u & ~mask));
        EXPECT_EQ(status.st_uid, c.takes ? planter : runner);
        char value[8];
        if (attribute) {
            EXPECT_EQ(getxattr(archive.c_str(), "user.planted", value, sizeof value) == 1, c.takes);
        }
        EXPECT_EQ(unpack(read(archive)).size(), 1u);
    }
}

// A named temporary archive is created readable by its user only, so that another user can't
// open it (and keep it open) before its permissions are set. The run is held by strace at the
// lock after the create (its second: the first is the listing's), while the user nobody tries
// to open the file. Either kind then gets
// the permissions of the archive it replaces, or those of a new file (0666 less the umask).
TEST_F(Replacing, TheTemporaryArchiveIsPrivateUntilItIsHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to try the file as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    run_options masked;
    masked.file_mode_mask = 022;
    named_run named;
    ASSERT_TRUE(start_named_run(named, {"game.QOR"}, root,
                                {"-e", "inject=flock:delay_enter=1000000:when=2"}));
    started_tool& held = named.started;
    ASSERT_TRUE(temporaries_appear(root));
    const std::string temporary = (root / temporaries(root)[0]).string();
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(unprivileged_id) != 0 || setuid(unprivileged_id) != 0) _exit(2);
        const int fd = open(temporary.c_str(), O_RDONLY);
        _exit(fd < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the user nobody could open the temporary archive, or the test could not try";
    EXPECT_EQ(finish(held).status, 0);

    struct Case {
        int mask;
        bool previous;
        mode_t mode;
    };
    // Once held, it gets the mode a new file gets, or the previous archive's: made unnamed,
    // and made with a name where the file system has no unnamed files.
    const Case cases[] = {{022, false, 0644}, {027, false, 0640}, {077, true, 0604}};
    for (const bool unnamed : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.mask) + (unnamed ? ", unnamed" : ", named"));
            fs::remove(root / "game.VEK");
            if (c.previous) {
                write(root / "game.VEK", older_archive);
                ASSERT_EQ(chmod((root / "game.VEK").c_str(), c.mode), 0);
            }
            masked.file_mode_mask = c.mask;
            if (unnamed) {
                EXPECT_EQ(run_tool({"game.QOR"}, root, masked).status, 0);
            } else {
                named_run run;
                ASSERT_TRUE(start_named_run(run, {"game.QOR"}, root, {}, masked));
                EXPECT_EQ(finish(run.started).status, 0);
            }
            struct stat archive {};
            ASSERT_EQ(stat((root / "game.VEK").c_str(), &archive), 0);
            EXPECT_EQ(archive.st_mode & 07777, c.mode);
        }
    }
}

// A file system without the exchange of two names, or without a rename that refuses to
// replace (NFS, some FUSE and network file systems answer EINVAL; strace makes renameat2 say
// so here): the archive is renamed into place all the same, new or replacing, and is the
// exact archive.
TEST_F(Replacing, AFileSystemWithoutTheExchangeStillGetsTheArchive) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");
    for (const char* error : {"EINVAL", "ENOSYS"}) {
        for (const bool previous : {false, true}) {
            SCOPED_TRACE(std::string(error) + (previous ? ", replacing" : ", new archive"));
            fs::remove(root / "game.VEK");
            if (previous) write(root / "game.VEK", older_archive);
            started_tool traced = start_traced(
                {"-o", "/dev/null", "-e", std::string("inject=renameat2:error=") + error},
                {"game.QOR"}, root);
            const tool_run run = finish(traced);
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(read(root / "game.VEK"), two_member_example());
            EXPECT_TRUE(temporaries(root).empty());
        }
    }
}

// A link at the archive path is followed only where this user or root made it, and in a sticky
// folder that anyone may write (as /tmp) only where the system's guard would follow it too:
// where this user or the folder's owner made it (root's link in a third user's folder is not).
// Another user's link, planted to point at this user's file or at a file not made yet, is
// refused before any member is read, and nothing is written where it leads.
TEST_F(Replacing, ALinkAtTheArchivePathIsFollowedOnlyWhereThisUserOrRootMadeIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of another user";
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, link_owner;
        bool as_nobody, dangling, followed;
    };
    const fs::perms open_to_all = fs::perms::all;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    const int nobody = unprivileged_id;
    const int third_user = 1;  // neither root nor the one the run is made as
    const Case cases[] = {
        {"another user's link in a sticky folder", sticky, 0, nobody, false, false, false},
        {"another user's link in a folder that is not sticky", open_to_all, 0, nobody, false, false,
         false},
        {"the folder owner's link in a sticky folder", sticky, nobody, nobody, false, false, false},
        {"another user's link to a file not made yet", open_to_all, nobody, nobody, false, true,
         false},
        {"this user's link in a sticky folder", sticky, 0, 0, false, false, true},
        {"this user's link to a file not made yet", sticky, 0, 0, false, true, true},
        {"root's link, for another user", open_to_all, 0, 0, true, false, true},
        {"root's link in root's sticky folder, for another user", sticky, 0, 0, true, false, true},
        {"the user's own link in a sticky folder", sticky, 0, nobody, true, false, true},
        {"root's link in a third user's sticky folder, for another user", sticky, third_user, 0,
         true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\n");
        write(root / "shared" / "game" / "one.dat", "1");
        const fs::path leads_to = root / (c.dangling ? "not-yet.VEK" : "notes.txt");
        if (!c.dangling) write(leads_to, "my notes");
        fs::permissions(root, fs::perms::all);
        const int runner = c.as_nobody ? nobody : 0;
        for (const char* name :
             {"notes.txt", "shared/game.QOR", "shared/game", "shared/game/one.dat"}) {
            if (fs::exists(root / name)) {
                ASSERT_EQ(chown((root / name).c_str(), runner, runner), 0);
            }
        }
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        fs::create_symlink(fs::path("..") / leads_to.filename(), root / "shared" / "game.VEK");
        ASSERT_EQ(lchown((root / "shared" / "game.VEK").c_str(), c.link_owner, c.link_owner), 0);
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        EXPECT_TRUE(fs::is_symlink(root / "shared" / "game.VEK"));
        if (c.followed) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(unpack(read(leads_to)).size(), 1u);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" is a symbolic link that another "
                                      "user made; it is not followed.\n");
            if (c.dangling) {
                EXPECT_FALSE(fs::exists(leads_to));
            } else {
                EXPECT_EQ(read(leads_to), "my notes");
            }
        }
    }
}

// What must not be replaced is refused before any member is read, with words that say why,
// and left exactly as it was: in a sticky folder that others may write, another user's file
// (the system's guard of such folders, for root too) and, for a user who may not rename it,
// any file of another user; and a file that another file system is mounted on. What the
// system lets this user replace is replaced as any archive.
TEST_F(Replacing, ArchivesThatMustNotBeReplacedAreRefusedBeforeAnyMember) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const int nobody = unprivileged_id;
    const fs::perms sticky = fs::perms::all | fs::perms::sticky_bit;
    struct Case {
        const char* what;
        fs::perms folder_mode;
        int folder_owner, archive_owner;
        bool as_nobody, mounted;
        std::string error;  // after "ERROR: \"shared/game.VEK\" "; empty where it is replaced
    };
    const std::string others_file =
        "belongs to another user in a shared folder; it is not replaced.\n";
    const Case cases[] = {
        {"another user's file in a sticky folder, for root", sticky, 0, nobody, false, false,
         others_file},
        {"root's file in root's sticky folder, for another user", sticky, 0, 0, true, false,
         others_file},
        {"a file with a file system mounted on it", fs::perms::all, 0, 0, false, true,
         "has another file system mounted on it; it can't be replaced.\n"},
        {"the folder owner's file in a sticky folder, for root", sticky, nobody, nobody, false,
         false, ""},
        {"the user's own file in a sticky folder", sticky, 0, nobody, true, false, ""},
        {"another user's file in a folder that is not sticky", fs::perms::all, 0, nobody, false,
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
        write(root / "shared" / "game" / "one.dat", "xyz");
        write(root / "shared" / "game" / "up", "");
        write(root / "shared" / "game.VEK", "an older archive");
        write(root / "mounted", "a file mounted on the archive");
        fs::permissions(root, fs::perms::all);
        for (const char* name :
             {"shared/game.QOR", "shared/game", "shared/game/one.dat", "shared/game/up"}) {
            ASSERT_EQ(chown((root / name).c_str(), nobody, nobody), 0);
        }
        ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0666), 0);
        ASSERT_EQ(chown((root / "shared" / "game.VEK").c_str(), c.archive_owner, c.archive_owner),
                  0);
        fs::permissions(root / "shared", c.folder_mode);
        ASSERT_EQ(chown((root / "shared").c_str(), c.folder_owner, c.folder_owner), 0);
        const std::string archive = (root / "shared" / "game.VEK").string();
        const std::set<std::string> before = snapshot(root);
        if (c.mounted && std::system(("mount --bind '" + (root / "mounted").string() + "' '" +
                                      archive + "' 2>/dev/null")
                                         .c_str()) != 0) {
            continue;  // no bind mounts here
        }
        run_options options;
        options.unprivileged = c.as_nobody;

        const tool_run run = run_tool({"shared/game.QOR"}, root, options);

        if (c.mounted) {
            EXPECT_EQ(std::system(("umount '" + archive + "'").c_str()), 0);
        }
        if (run.status == 126 || run.status == 127) {
            GTEST_SKIP() << "the tool can't be run as user " << nobody << " from this folder";
        }
        if (c.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_EQ(read(archive), two_member_example());
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.output, banner + "\n- shared/game.QOR opened with success.\n" +
                                      "ERROR: \"shared/game.VEK\" " + c.error);
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// A file put at the archive path while the run packs is not the file the run checked: it is
// left as it is, and so is the folder, with no temporary file, also on a file system whose
// rename can't refuse to replace (renameat2 answers EINVAL through strace). The run is held
// by strace where it names its complete archive, after its last "OK!", while the test puts
// the file there.
TEST_F(Replacing, AnArchiveReplacedWhilePackingIsLeftAsItIs) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    for (const bool plain_renames : {false, true}) {
        for (const bool previous : {true, false}) {
            SCOPED_TRACE(std::string(previous ? "replacing an archive" : "making a new archive") +
                         (plain_renames ? ", plain renames only" : ""));
            fs::remove_all(root);
            write(root / "game.QOR", "one.dat\r\nup\r\n");
            write(root / "game" / "one.dat", "xyz");
            write(root / "game" / "up", "");
            if (previous) write(root / "game.VEK", "an older archive");
            std::vector<std::string> injected = {"-o", "/dev/null", "-e",
                                                 "inject=linkat:delay_enter=1000000:when=1"};
            if (plain_renames) {
                injected.push_back("-e");
                injected.push_back("inject=renameat2:error=EINVAL");
            }
            started_tool started = start_traced(injected, {"game.QOR"}, root);
            read_until(started, "Working on game/up... OK!");
            write(root / "put-there", "another program's file");
            fs::rename(root / "put-there", root / "game.VEK");
            const std::set<std::string> before = snapshot(root);

            const tool_run run = finish(started);

            EXPECT_EQ(run.status, 1);
            EXPECT_NE(
                run.output.find(std::string("Working on game/up... OK!\nERROR: \"game.VEK\" was ") +
                                (previous ? "replaced" : "made") +
                                " by another program while packing; nothing was changed.\n"),
                std::string::npos)
                << run.output;
            EXPECT_EQ(snapshot(root), before);
        }
    }
}

// A replaced archive keeps the ACL and the user's attributes of the previous one, and the
// owning group gains nothing; a new archive in a folder with a default ACL gets the ACL any
// new file there gets.
TEST_F(Replacing, ArchivesKeepTheirAclAndAttributes) {
    if (std::system("command -v setfacl getfacl setfattr getfattr >/dev/null") != 0) {
        GTEST_SKIP() << "needs the acl and attr tools";
    }
    write(root / "game.QOR", "one.dat\r\nup\r\n");
    write(root / "game" / "one.dat", "xyz");
    write(root / "game" / "up", "");
    write(root / "game.VEK", older_archive);
    const std::string archive = (root / "game.VEK").string();
    const auto shell = [](const std::string& command) {
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[256];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
                output.append(chunk, got);
            }
            if (pclose(pipe) != 0) output += "(failed)";
        }
        return output;
    };
    ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
    if (!shell("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + archive +
               "' 2>&1 && setfattr -n user.origin -v 'packed here' '" + archive + "' 2>&1")
             .empty()) {
        GTEST_SKIP() << "this file system takes no ACLs or user attributes";
    }
    const std::string acl = "getfacl --omit-header --absolute-names '" + archive + "'";
    const std::string attributes = "getfattr --absolute-names -d -m 'user\\.' '" + archive + "'";
    const std::string acl_before = shell(acl), attributes_before = shell(attributes);
    ASSERT_NE(acl_before.find("mask::rw-"), std::string::npos) << acl_before;

    tool_run run = run_tool({"game.QOR"}, root);

    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(read(root / "game.VEK"), two_member_example());
    EXPECT_EQ(shell(acl), acl_before);
    EXPECT_EQ(shell(attributes), attributes_before);

    // Where the run has no /proc (a mount namespace without it, as some sandboxes give), the
    // ACL and the attributes are read from the very file checked all the same. (The address
    // sanitizer's leak check needs /proc itself.)
#ifndef __SANITIZE_ADDRESS__
    if (geteuid() == 0 && access("/usr/bin/unshare", X_OK) == 0) {
        write(root / "game.VEK", older_archive);
        ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
        ASSERT_EQ(
            shell("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + archive +
                  "' 2>&1 && setfattr -n user.origin -v 'packed here' '" + archive + "' 2>&1"),
            "");
        started_tool no_proc = start_program(
            "/usr/bin/unshare",
            {"-m", "--propagation", "private", "sh", "-c",
             "umount -l /proc && test ! -e /proc/self && exec \"$0\" game.QOR", tool_path()},
            root);
        run = finish(no_proc);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read(root / "game.VEK"), two_member_example());
        EXPECT_EQ(shell(acl), acl_before);
        EXPECT_EQ(shell(attributes), attributes_before);
    }
#endif

    fs::create_directory(root / "shared");
    ASSERT_EQ(shell("setfacl -d -m u:" + std::to_string(unprivileged_id) + ":rw '" +
                    (root / "shared").string() + "' 2>&1"),
              "");
    write(root / "shared" / "game.QOR", "one.dat\r\nup\r\n");
    fs::copy(root / "game", root / "shared" / "game");
    const int any_file = open((root / "shared" / "any").c_str(), O_CREAT | O_WRONLY, 0666);
    ASSERT_GE(any_file, 0);
    close(any_file);
    run_options masked;
    masked.file_mode_mask = 077;  // a default ACL takes the umask's place

    run = run_tool({"shared/game.QOR"}, root, masked);

    EXPECT_EQ(run.status, 0) << run.output;
    const auto acl_of = [&shell](const fs::path& file) {
        return shell("getfacl --omit-header --absolute-names '" + file.string() + "'");
    };
    EXPECT_EQ(acl_of(root / "shared" / "game.VEK"), acl_of(root / "shared" / "any"));
}

// What a run writes is durable once it says so: the new file's bytes are on disk (fsync)
// before it takes a name in the folder (its own, where it had none, or the archive's), and the
// folder's entries after the rename, for a new archive, a replaced one and a new listing alike;
// so that a crash or power cut right after the last line costs neither the new file nor the
// previous one.
TEST_F(Replacing, WhatARunWroteIsOnDiskBeforeItSaysSo) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool previous;
    };
    const Case cases[] = {
        {"a new archive", {"game.QOR"}, false},
        {"a replaced archive", {"game.QOR"}, true},
        {"a new listing", {"--new-listing", "game"}, false},
    };
    const std::string folder = fs::canonical(root).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        write(root / "game" / "one.dat", "1");
        if (c.arguments.front() == "game.QOR") write(root / "game.QOR", "one.dat\r\n");
        if (c.previous) write(root / "game.VEK", older_archive);
        const std::string trace = aside().string() + "/trace";
        started_tool run = start_traced({"-y", "-o", trace}, c.arguments, root);
        ASSERT_EQ(finish(run).status, 0);
        // Each sync of a file or of the folder, and each step that names the new file.
        std::vector<std::string> order;
        for (const auto& [name, line] : traced_calls(trace)) {
            if (name == "fsync" || name == "fdatasync") {
                order.push_back(line.find("<" + folder + ">)") != std::string::npos ? "folder"
                                                                                    : "file");
            } else if ((name.rfind("rename", 0) == 0 || name == "linkat") &&
                       line.find(" = 0") != std::string::npos) {
                order.push_back("name");
            }
        }
        const auto first_name = std::find(order.begin(), order.end(), "name");
        ASSERT_NE(first_name, order.end());
        EXPECT_NE(std::find(order.begin(), first_name, "file"), first_name)
            << "named before its bytes were on disk";
        const auto last_name = std::find(order.rbegin(), order.rend(), "name");
        EXPECT_NE(std::find(order.rbegin(), last_name, "folder"), last_name)
            << "the folder's entry was not synced after the rename";
    }
}

// While a run in `shared` is held in a traced call, the user nobody renames a link of theirs
// (to /etc/hostname) over the run's temporary file, found as the regular file among the
// temporary names there (not the folder aside a run keeps where others may rename). The
// temporary file's name, empty where none showed; `renamed` is the other user's status.
std::string rename_a_link_over_the_temporary(const fs::path& shared, int& renamed) {
    std::string temporary;
    for (int tries = 0; tries < 3000 && temporary.empty(); ++tries) {
        for (const std::string& name : temporaries(shared)) {
            if (fs::is_regular_file(fs::symlink_status(shared / name))) temporary = name;
        }
        if (temporary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (temporary.empty()) return temporary;
    run_options as_nobody;
    as_nobody.unprivileged = true;
    started_tool other = start_program(
        "/bin/sh", {"-c", "ln -s /etc/hostname bait && mv -f bait '" + temporary + "'"}, shared,
        as_nobody);
    renamed = finish(other).status;
    return temporary;
}

// In a folder anyone may write, another user renames a link of its own over the run's
// temporary file: right after the run named it (held there by strace), or in the last instant,
// as the run renames it into place. The run never reports success for a name that is not its
// archive: over a previous archive the names are exchanged, looked at and put back, and the
// previous archive stays; for a new archive the run says that the name was taken over. Where
// the link came before the run looked, the run says so of its temporary file and leaves the
// link where the other user put it.
TEST_F(Replacing, ALinkRenamedOverTheTemporaryFileIsNeverTakenForTheArchive) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::all);
    struct Case {
        const char* what;
        const char* held;
        bool last_instant;
    };
    const Case cases[] = {
        {"once it is named", "inject=linkat:delay_exit=2000000:when=1", false},
        {"as it is renamed", "inject=renameat,renameat2:delay_enter=2000000:when=1", true},
    };
    for (const Case& c : cases) {
        for (const bool previous : {true, false}) {
            SCOPED_TRACE(std::string(c.what) +
                         (previous ? ", over a previous archive" : ", a new archive"));
            const fs::path shared = root / "shared";
            fs::remove_all(shared);
            write(shared / "game.QOR", "one.dat\r\n");
            write(shared / "game" / "one.dat", "private bytes");
            if (previous) write(shared / "game.VEK", "an older archive");
            fs::permissions(shared, fs::perms::all);  // anyone may rename in it, not sticky
            started_tool run =
                start_traced({"-o", "/dev/null", "-e", c.held}, {"game.QOR"}, shared);
            int renamed = -1;
            const std::string temporary = rename_a_link_over_the_temporary(shared, renamed);
            ASSERT_FALSE(temporary.empty());
            const tool_run ended = finish(run);
            if (renamed != 0) GTEST_SKIP() << "the user nobody could not rename in the folder";
            if (ended.status == 0) {
                EXPECT_FALSE(fs::is_symlink(shared / "game.VEK")) << ended.output;
                EXPECT_EQ(unpack(read(shared / "game.VEK")).size(), 1u);
            } else {
                EXPECT_EQ(ended.status, 1) << ended.output;
                EXPECT_EQ(ended.output.find("Everything went okay"), std::string::npos);
                if (previous || !c.last_instant) {
                    EXPECT_FALSE(fs::is_symlink(shared / "game.VEK"));
                }
                if (!c.last_instant) {
                    // Found at the temporary name before anything is renamed.
                    EXPECT_NE(ended.output.find("ERROR: The temporary file \"" + temporary +
                                                "\" was replaced by another program while "
                                                "packing; nothing was changed.\n"),
                              std::string::npos)
                        << ended.output;
                }
                if (previous) {
                    EXPECT_EQ(read(shared / "game.VEK"), "an older archive");
                } else if (c.last_instant) {
                    EXPECT_NE(ended.output.find("\"game.VEK\" was taken over by another program"),
                              std::string::npos)
                        << ended.output;
                } else {
                    EXPECT_FALSE(fs::exists(shared / "game.VEK"));
                }
            }
        }
    }
}

// As the archive, a new listing is told as the names stand after its last step: where another
// user renames a link of theirs over the listing's temporary file in the instant the run names
// it, the run says that the listing's name was taken over and that the new listing is not
// there, never that all went well or that nothing was written.
TEST_F(Replacing, ANewListingWhoseNameIsTakenOverIsToldNotThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(root, fs::perms::all);
    const fs::path shared = root / "shared";
    write(shared / "game" / "one.dat", "1");
    fs::permissions(shared, fs::perms::all);  // anyone may rename in it, not sticky
    started_tool run = start_traced(
        {"-o", "/dev/null", "-e", "inject=renameat,renameat2:delay_enter=2000000:when=1"},
        {"--new-listing", "game"}, shared);
    int renamed = -1;
    ASSERT_FALSE(rename_a_link_over_the_temporary(shared, renamed).empty());
    ASSERT_EQ(renamed, 0);
    const tool_run ended = finish(run);
    EXPECT_EQ(ended.status, 1);
    EXPECT_NE(ended.output.find("ERROR: \"game.QOR\" was taken over by another program right "
                                "after it was written; the new listing is not there.\n"),
              std::string::npos)
        << ended.output;
    EXPECT_TRUE(fs::is_symlink(shared / "game.QOR")) << "the other user's link is left where it is";
}

// Another local user who swaps names in a loop, the way such races are run, gets nothing from
// the run: the user nobody swaps the archive's name with a link of theirs to a set-user program
// of root's, while root packs a private archive (umask 077, mode 0600) in a folder that anyone
// may write. Whatever the loop hits, the archive stays private with no set-user bit and the
// program stays as it was; a run either packs or refuses.
TEST_F(Replacing, SwappingTheArchivesNameGivesAnotherUserNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(root, fs::perms::all);
    fs::create_directories(root / "shared");
    fs::permissions(root / "shared", fs::perms::all);  // anyone may rename in it
    write(root / "shared" / "game.QOR", "one.dat\r\n");
    write(root / "shared" / "game" / "one.dat", "private bytes");
    write(root / "shared" / "game.VEK", "an older archive");
    ASSERT_EQ(chmod((root / "shared" / "game.VEK").c_str(), 0600), 0);
    write(root / "program", "a set-user program");
    ASSERT_EQ(chmod((root / "program").c_str(), 04755), 0);
    fs::create_symlink(root / "program", root / "shared" / "bait");
    ASSERT_EQ(lchown((root / "shared" / "bait").c_str(), unprivileged_id, unprivileged_id), 0);
    started_tool swapper = swap_as_another_user(root, "shared/game.VEK", "shared/bait");
    run_options private_files;
    private_files.file_mode_mask = 077;
    int packed = 0, refused = 0;
    std::vector<std::string> bad;
    for (int i = 0; i < 300 && bad.empty(); ++i) {
        const tool_run run = run_tool({"shared/game.QOR"}, root, private_files);
        (run.status == 0 ? packed : refused) += 1;
        if (run.status != 0 && run.status != 1)
            bad.push_back("status " + std::to_string(run.status));
        for (const char* name : {"shared/game.VEK", "shared/bait"}) {
            struct stat status {};
            if (lstat((root / name).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                (status.st_mode & 07777) != 0600) {
                bad.push_back(std::string(name) + " has mode " +
                              std::to_string(status.st_mode & 07777));
            }
        }
        struct stat program {};
        if (stat((root / "program").c_str(), &program) != 0 || (program.st_mode & 07777) != 04755 ||
            read(root / "program") != "a set-user program") {
            bad.push_back("the program was changed");
        }
    }
    stop_now(swapper);
    finish(swapper);
    // A run removes only the file it means, so what the swaps put at its temporary name (an
    // archive of an earlier run, the other user's link) may stay there; the next run clears
    // the leftovers of the runner's, and the link stays the other user's.
    EXPECT_EQ(run_tool({"shared/game.QOR"}, root, private_files).status, 0);
    for (const std::string& left : temporaries(root / "shared")) {
        struct stat status {};
        if (lstat((root / "shared" / left).c_str(), &status) == 0 && status.st_uid == 0)
            bad.push_back("a temporary file is left: " + left);
    }
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(packed + refused, 0);
    std::cout << "swapped archive name: " << packed << " runs packed, " << refused << " refused\n";
}

// Where the run has no /proc (a mount namespace without it), the previous archive's ACL and
// attributes are read through its name: another user who swaps that name in a loop with a
// file of theirs, whose ACL lets them read it, never has that ACL given to the new archive.
TEST_F(Replacing, WithoutProcOnlyThePreviousArchiveGivesItsAttributes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the address sanitizer's leak check needs /proc";
#endif
    if (access("/usr/bin/unshare", X_OK) != 0 || std::system("command -v setfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs unshare and the acl tools";
    fs::permissions(root, fs::perms::all);
    const fs::path shared = root / "shared";
    write(shared / "game.QOR", "one.dat\r\n");
    write(shared / "game" / "one.dat", "private bytes");
    fs::permissions(shared, fs::perms::all);  // anyone may rename in it
    const std::string archive = (shared / "game.VEK").string(), bait = (shared / "bait").string();
    const std::string previous_origin = "the previous archive", bait_origin = "another user's";
    int took = 0;
    std::vector<std::string> bad;
    for (int i = 0; i < 200 && bad.empty(); ++i) {
        write(archive, older_archive);
        ASSERT_EQ(chmod(archive.c_str(), 0600), 0);
        if (setxattr(archive.c_str(), "user.origin", previous_origin.data(), previous_origin.size(),
                     0) != 0) {
            GTEST_SKIP() << "this file system takes no user attributes";
        }
        write(bait, older_archive);
        ASSERT_EQ(setxattr(bait.c_str(), "user.origin", bait_origin.data(), bait_origin.size(), 0),
                  0);
        ASSERT_EQ(
            std::system(
                ("setfacl -m u:" + std::to_string(unprivileged_id) + ":rw '" + bait + "'").c_str()),
            0);
        ASSERT_EQ(chown(bait.c_str(), unprivileged_id, unprivileged_id), 0);
        started_tool swapper = swap_as_another_user(shared, "game.VEK", "bait");
        started_tool no_proc = start_program(
            "/usr/bin/unshare",
            {"-m", "--propagation", "private", "sh", "-c",
             "umount -l /proc && test ! -e /proc/self && exec \"$0\" game.QOR", tool_path()},
            shared);
        const tool_run run = finish(no_proc);
        stop_now(swapper);
        finish(swapper);
        if (run.status != 0 && run.status != 1) bad.push_back("status " + run.output);
        // Wherever the new archive ended, it has none of the other user's attributes.
        for (const std::string& name : {archive, bait}) {
            std::error_code missing;
            if (fs::file_size(name, missing) == older_archive.size() || missing) continue;
            char origin[64] = {};
            const ssize_t length = getxattr(name.c_str(), "user.origin", origin, sizeof origin);
            if (length > 0 && std::string(origin, length) == previous_origin) ++took;
            if (getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0) >= 0 ||
                (length > 0 && std::string(origin, length) == bait_origin)) {
                bad.push_back("the new archive took the other user's ACL: " + run.output);
            }
        }
        fs::remove(archive);
        fs::remove(bait);
    }
    EXPECT_TRUE(bad.empty()) << bad.front();
    EXPECT_GT(took, 0) << "no run took the previous archive's attributes";
}

// Starts the exchange watcher (tests/exchange_watcher.cpp) on `folder` with `arguments` after
// it, and returns once it says it is watching (`output_read` then holds "watching"), so that
// the run started next can't act before it.
started_tool start_watcher(const fs::path& folder, std::vector<std::string> arguments,
                           const run_options& options = {}) {
    arguments.insert(arguments.begin(), folder.string());
    started_tool watcher =
        start_program(program_beside_tests("exchange_watcher"), arguments, folder, options);
    read_until(watcher, "watching");
    return watcher;
}

// Another user watches a folder anyone may write (world-writable, or group-writable for a
// group of theirs) and exchanges the temporary name with the archive's the moment the run
// has exchanged them, so that the previous archive would be back at the archive's name and the
// new one at a name the run then removes. Whatever the timing, a run says "Everything went
// okay" only where the archive's name then holds the new archive, and "nothing was changed"
// only where it holds the previous one.
TEST_F(Replacing, ARunSaysOnlyWhatHoldsAfterItsLastStep) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::all);
    const std::string previous = "an older archive";
    struct Case {
        const char* what;
        unsigned mode;
    };
    int packed = 0, refused = 0;
    for (const Case& c : {Case{"world-writable", 0777}, Case{"group-writable", 02775}}) {
        SCOPED_TRACE(c.what);
        const fs::path shared = root / c.what;
        write(shared / "game.QOR", "one.dat\r\n");
        write(shared / "game" / "one.dat", "private bytes");
        ASSERT_EQ(chown(shared.c_str(), 0, unprivileged_id), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        ASSERT_EQ(run_tool({"game.QOR"}, shared).status, 0);
        const std::string archive = read(shared / "game.VEK");
        run_options as_nobody;
        as_nobody.unprivileged = true;
        for (int i = 0; i < 60; ++i) {
            write(shared / "game.VEK", previous);
            started_tool watcher = start_watcher(shared, {"game.VEK", "5"}, as_nobody);
            ASSERT_NE(watcher.output_read.find("watching"), std::string::npos);
            // The run takes a moment between its exchange and what follows, so that the
            // watcher's exchange comes in between.
            started_tool traced =
                start_traced({"-o", "/dev/null", "-e", "inject=unlinkat:delay_enter=30000"},
                             {"game.QOR"}, shared);
            const tool_run run = finish(traced);
            stop_now(watcher);
            finish(watcher);
            const std::string there = read(shared / "game.VEK");
            if (run.status == 0) {
                ++packed;
                ASSERT_EQ(there, archive) << "status 0 without the new archive at its name";
            } else {
                ++refused;
                ASSERT_EQ(run.status, 1) << run.output;
                if (run.output.find("nothing was changed") != std::string::npos) {
                    ASSERT_EQ(there, previous) << "nothing was changed, it said:\n" << run.output;
                }
            }
            for (const std::string& left : temporaries(shared)) fs::remove(shared / left);
        }
    }
    std::cout << "exchanged at the last step: " << packed << " runs packed, " << refused
              << " refused\n";
}

// Another user exchanges the names back the moment the run has exchanged them, and the run is
// held right after its exchange so that the other user's comes before its next step: it finds
// the previous archive at the archive's name again and its own at the temporary name, removes
// neither, and exchanges them once more. It packs, the new archive at its name, and leaves
// nothing of its own behind; the line that says other users may rename what is in the folder
// is there.
TEST_F(Replacing, NamesExchangedBackAfterTheRunsExchangeAreExchangedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to race as another user";
    if (const std::string why = another_user_cannot_run_in(root); !why.empty()) GTEST_SKIP() << why;
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    fs::permissions(root, fs::perms::all);
    const fs::path shared = root / "shared";
    write(shared / "game.QOR", "one.dat\r\n");
    write(shared / "game" / "one.dat", "new bytes");
    fs::permissions(shared, fs::perms::all);
    ASSERT_EQ(run_tool({"game.QOR"}, shared).status, 0);
    const std::string archive = read(shared / "game.VEK");
    run_options as_nobody;
    as_nobody.unprivileged = true;
    for (int i = 0; i < 3; ++i) {
        write(shared / "game.VEK", older_archive);
        started_tool watcher = start_watcher(shared, {"game.VEK", "20"}, as_nobody);
        ASSERT_NE(watcher.output_read.find("watching"), std::string::npos);
        started_tool traced =
            start_traced({"-o", "/dev/null", "-e", "inject=renameat2:delay_exit=1000000:when=1"},
                         {"game.QOR"}, shared);
        const tool_run run = finish(traced);
        EXPECT_EQ(finish(watcher).status, 0) << "the other user's exchange did not come";
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read(shared / "game.VEK"), archive) << run.output;
        EXPECT_NE(run.output.find("\n- Other users may rename what is in \".\": \"game.VEK\" "
                                  "is the new archive now, but any of them may move it at any "
                                  "time.\n"),
                  std::string::npos)
            << run.output;
        for (const std::string& left : temporaries(shared)) ADD_FAILURE() << "left: " << left;
    }
}

// Another program takes the previous archive away from the run's temporary name the moment the
// run has exchanged the names (the run held a moment after the exchange): the new archive is in
// its place, the previous one is left where that program put it, and the run says so.
TEST_F(Replacing, APreviousArchiveTakenAwayAsTheNewOneTakesItsPlaceIsLeftThere) {
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "new bytes");
    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    const std::string archive = read(root / "game.VEK");
    int taken = 0;
    for (int i = 0; i < 5; ++i) {
        write(root / "game.VEK", older_archive);
        fs::remove(root / "kept");
        started_tool watcher = start_watcher(root, {"kept", "5", "move"});
        ASSERT_NE(watcher.output_read.find("watching"), std::string::npos);
        started_tool traced = start_traced(
            {"-o", "/dev/null", "-e", "inject=renameat2:delay_exit=30000"}, {"game.QOR"}, root);
        const tool_run run = finish(traced);
        stop_now(watcher);
        finish(watcher);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(read(root / "game.VEK"), archive);
        EXPECT_TRUE(temporaries(root).empty());
        const bool moved_in_time = fs::exists(root / "kept");
        if (moved_in_time) {
            ++taken;
            EXPECT_EQ(read(root / "kept"), older_archive);
            EXPECT_NE(run.output.find("\n- The previous \"game.VEK\" was moved by another program "
                                      "as the new one took its place, and was left where it is."),
                      std::string::npos)
                << run.output;
        } else {
            EXPECT_EQ(run.output.find("was moved by another program"), std::string::npos);
        }
    }
    EXPECT_GT(taken, 0) << "the previous archive was never taken away in time";
}

// A user without write permission on the archive is refused before any member is read, even
// where the folder would let the rename replace it. Root may write anything, so as root the
// run drops to the user nobody.
TEST_F(Replacing, AnArchiveTheUserMayNotWriteIsRefused) {
    fs::permissions(root, fs::perms::all);  // the folder is writable for everyone
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    if (geteuid() == 0) {
        for (const char* name : {"game.QOR", "game", "game/one.dat", "game.VEK"}) {
            ASSERT_EQ(chown((root / name).c_str(), unprivileged_id, unprivileged_id), 0);
        }
    }
    const run_options as_nobody{0, 0, true};
    const tool_run allowed = run_tool({"game.QOR"}, root, as_nobody);
    if (allowed.status == 126 || allowed.status == 127) {
        GTEST_SKIP() << "the tool can't be run as user " << unprivileged_id
                     << " from this folder (status " << allowed.status << ")";
    }
    ASSERT_EQ(allowed.status, 0) << allowed.output;

    ASSERT_EQ(chmod((root / "game.VEK").c_str(), 0444), 0);
    const std::set<std::string> before = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root, as_nobody);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, banner + "\n- game.QOR opened with success.\n" +
                                  "ERROR: Unable to open \"game.VEK\": " +
                                  std::string(std::strerror(EACCES)) + ".\n");
    EXPECT_EQ(snapshot(root), before);
}

#endif

// A run's turn at the archive ends once the archive has taken its place: a run of the same
// listing started while the first one still tells its last lines (Linux: its console takes
// the last line slowly; Windows: a window of its own waits for a key, as after a drop on the
// .exe) packs at once, without waiting for it.
TEST_F(Replacing, ARunsTurnEndsOnceItsArchiveIsInPlace) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", older_archive);
#ifdef _WIN32
    run_options explorer;
    explorer.own_console = true;
    explorer.console_handles = true;
    started_tool first = start_tool({"game.QOR"}, root, explorer);
    const DWORD pid = GetProcessId(reinterpret_cast<HANDLE>(first.process));
    const fs::path pressed = root / "the key may be pressed";
    started_tool looker =
        start_program(program_beside_tests("windows_helper"),
                      {"screen", std::to_string(pid), "Press any key to close this window.",
                       "20000", pressed.string()},
                      root);
    if (read_until(looker, "Press any key").find("Press any key") == std::string::npos) {
        stop_now(first);
        finish(first);
        const int status = finish(looker).status;
        if (status == 6) GTEST_SKIP() << "no console window here (run the suite under xvfb-run)";
        FAIL() << "no prompt on the screen: status " << status;
    }
#else
    if (strace_path().empty()) GTEST_SKIP() << "strace is missing or may not trace here";
    // The quiet run's one line to standard output, its last, is held five seconds.
    const std::string out = (root / "out.txt").string();
    run_options logged;
    logged.output_to = out;
    started_tool first =
        start_traced({"-o", "/dev/null", "-P", out, "-e", "inject=write:delay_enter=5000000"},
                     {"-q", "game.QOR"}, root, logged);
    // Once the new archive is at its name, the first run's turn ends a moment later.
    for (int tries = 0; tries < 400 && read(root / "game.VEK") == older_archive; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(read(root / "game.VEK"), older_archive);
    const vek::owned_fd listing(open((root / "game.QOR").c_str(), O_RDONLY | O_CLOEXEC));
    for (int tries = 0; tries < 400 && flock(listing.get(), LOCK_EX | LOCK_NB) != 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flock(listing.get(), LOCK_UN);
#endif
    const tool_run second = run_tool({"game.QOR"}, root);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output.find("Another run"), std::string::npos) << second.output;
#ifdef _WIN32
    write(pressed, "");
    EXPECT_EQ(finish(looker).status, 0);
#endif
    EXPECT_EQ(finish(first).status, 0);
    const std::vector<packed_member> expected = {{"one.dat", "1"}};
    EXPECT_EQ(unpack(read(root / "game.VEK")), expected);
}

// Fifteen runs of one user pack the same listing at once, round after round: they take turns
// at the archive, each one that finds another packing says so in one line and waits, and every
// run packs the whole archive with status 0. No run's sweep of leftovers removes what another
// live run holds, the archive's name always ends up holding the whole archive, and nothing is
// left beside it.
TEST_F(Replacing, RunsOfOneListingAtOnceTakeTurns) {
    write(root / "game.QOR", "one.dat\r\nsub\\two.dat\r\n");
    write(root / "game" / "one.dat", "first");
    write(root / "game" / "sub" / "two.dat", "second");
    ASSERT_EQ(run_tool({"game.QOR"}, root).status, 0);
    const std::string archive = read(root / "game.VEK");
    const std::string waits =
        "\n\n- Another run is packing game.VEK; this one waits for it to end.\n\n- game.QOR "
        "opened with success.\n";
    int waited = 0;
    std::string bad;
#ifdef _WIN32
    const int rounds = 10;  // a run under Wine takes a tenth of a second to start
#else
    const int rounds = 40;
#endif
    for (int round = 0; round < rounds && bad.empty(); ++round) {
        std::vector<started_tool> runs;
        for (int i = 0; i < 15; ++i) runs.push_back(start_tool({"game.QOR"}, root));
        for (started_tool& started : runs) {
            const tool_run run = finish(started);
            if (run.status != 0 || run.output.find("ERROR: ") != std::string::npos) {
                if (bad.empty())
                    bad = "round " + std::to_string(round) + ": status " +
                          std::to_string(run.status) + ": " + run.output;
            } else if (run.output.find("Another run") != std::string::npos) {
                ++waited;
                if (run.output.find(waits) == std::string::npos && bad.empty()) bad = run.output;
            }
        }
        if (bad.empty() && read(root / "game.VEK") != archive) bad = "no whole archive at its name";
        if (bad.empty() && !temporaries(root).empty()) bad = "a temporary file is left";
    }
    EXPECT_EQ(bad, "");
    EXPECT_GT(waited, 0) << "no run ever found another packing";
    std::cout << "runs side by side: " << waited << " of " << rounds * 15
              << " waited for another\n";
}

#ifdef _WIN32

// Another program holds the archive open: held at the start, whatever it shares, or mapped
// into its memory with its handle closed, the run stops before any member with the in-use
// line; held for a moment as it starts or while it replaces the archive, the run waits it
// out; held throughout, it gives up after about a second with the same line. The previous archive
// stays as it was and no temporary file stays.
TEST_F(Replacing, AnArchiveInUseByAnotherProgram) {
    write_busy_listing(root, "game", 2000);
    write(root / "game.VEK", "an older archive");
    const std::set<std::string> before = snapshot(root);
    const std::string archive = (root / "game.VEK").u8string();
    const std::string helper = program_beside_tests("windows_helper");
    const std::string in_use =
        "ERROR: \"game.VEK\" is in use by another program; close it and run again.\n";

    const std::vector<std::vector<std::string>> holds = {
        {"hold", archive, "60000", "read"},       {"hold", archive, "60000", "none"},
        {"hold", archive, "60000", "read-write"}, {"hold", archive, "60000", "all"},
        {"hold", archive, "60000", "delete"},     {"map", archive, "60000"},
    };
    for (const std::vector<std::string>& hold : holds) {
        SCOPED_TRACE(hold[0] + " " + (hold.size() > 3 ? hold[3] : ""));
        started_tool holder = start_program(helper, hold, root);
        ASSERT_NE(read_until(holder, "held").find("held"), std::string::npos);
        const tool_run at_start = run_tool({"game.QOR"}, root);
        EXPECT_EQ(at_start.status, 1);
        EXPECT_EQ(at_start.output, banner + "\n- game.QOR opened with success.\n" + in_use);
        stop_now(holder);
        finish(holder);
        // A mapped view may keep the system from removing the second name the run tried the
        // replace on: one, however often the run looked while it waited; the next run that
        // packs removes it (below).
        std::set<std::string> after = snapshot(root);
        std::size_t links = 0;
        for (auto entry = after.begin(); entry != after.end();) {
            const bool link =
                entry->rfind(".vek_packer-", 0) == 0 && entry->find("-link-") != std::string::npos;
            links += link ? 1 : 0;
            entry = link ? after.erase(entry) : std::next(entry);
        }
        EXPECT_LE(links, hold[0] == "map" ? 1u : 0u);
        EXPECT_EQ(after, before);
    }

    // Held for a moment as the run starts: waited out, as at the replace.
    {
        started_tool holder = start_program(helper, {"hold", archive, "1000", "read-write"}, root);
        ASSERT_NE(read_until(holder, "held").find("held"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const tool_run waited = run_tool({"game.QOR"}, root);
        EXPECT_EQ(waited.status, 0) << waited.output.substr(waited.output.size() - 200);
        EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
        finish(holder);
        write(root / "game.VEK", "an older archive");
    }

    struct Case {
        const char* what;
        const char* hold_for;
        bool packs;
    };
    const Case cases[] = {{"held for a moment", "400", true}, {"held throughout", "5000", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(copies_members(run));
        started_tool held = start_program(helper, {"hold", archive, c.hold_for}, root);
        ASSERT_NE(read_until(held, "held").find("held"), std::string::npos);
        const tool_run ended = finish(run);
        if (c.packs) {
            EXPECT_EQ(ended.status, 0) << ended.output.substr(ended.output.size() - 200);
            EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 2000u);
        } else {
            EXPECT_EQ(ended.status, 1);
            EXPECT_EQ(ended.output.substr(ended.output.size() - in_use.size() - 4),
                      "OK!\n" + in_use);
            EXPECT_EQ(snapshot(root), before);
        }
        EXPECT_TRUE(temporaries(root).empty());
        finish(held);
        write(root / "game.VEK", "an older archive");
    }
}

// What the archive becomes while the run packs (read-only, a folder) is no other program's
// hold: the run ends with the system's reason, and the archive's path is left as it is.
TEST_F(Replacing, AnArchiveMadeUnwritableWhilePackingIsNotInUse) {
    write_busy_listing(root, "game", 2000);
    SetLastError(ERROR_ACCESS_DENIED);
    const std::string denied =
        "ERROR: Unable to write \"game.VEK\": " + vek::last_error_text() + ".\n";
    const std::wstring archive = (root / "game.VEK").wstring();
    struct Case {
        const char* what;
        void (*change)(const std::wstring&);
        void (*undo)(const std::wstring&);
    };
    const Case cases[] = {
        {"made read-only",
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_READONLY); },
         [](const std::wstring& a) { SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_NORMAL); }},
        {"made a folder",
         [](const std::wstring& a) {
             DeleteFileW(a.c_str());
             CreateDirectoryW(a.c_str(), nullptr);
         },
         [](const std::wstring& a) { RemoveDirectoryW(a.c_str()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write(root / "game.VEK", "an older archive");
        started_tool run = start_tool({"game.QOR"}, root);  // waits for its output to be read
        ASSERT_TRUE(copies_members(run));
        c.change(archive);
        const std::set<std::string> changed = snapshot(root);
        const tool_run ended = finish(run);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.output.substr(ended.output.size() -
                                      std::min(ended.output.size(), denied.size() + 4)),
                  "OK!\n" + denied);
        std::set<std::string> after = snapshot(root);
        for (const std::string& entry : changed) {
            if (entry.rfind(".vek_packer-", 0) == 0) after.insert(entry);  // the run's own, gone
        }
        EXPECT_EQ(after, changed);
        EXPECT_TRUE(temporaries(root).empty());
        c.undo(archive);
    }
}

// Replacing gives the new archive what the previous one had beyond its bytes, where the file
// system keeps it: here its creation time and an alternate data stream.
TEST_F(Replacing, ReplacingKeepsTheCreationTimeAndStreams) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::wstring archive = (root / "game.VEK").wstring();
    const FILETIME created{0x12345600, 0x01c00000};  // in 2001
    const auto creation_time = [&archive] {
        const HANDLE file = CreateFileW(archive.c_str(), FILE_READ_ATTRIBUTES, 7, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        FILETIME time{};
        GetFileTime(file, &time, nullptr, nullptr);
        CloseHandle(file);
        return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    };
    const HANDLE file =
        CreateFileW(archive.c_str(), FILE_WRITE_ATTRIBUTES, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, &created, nullptr, nullptr);
    CloseHandle(file);
    const bool keeps_time =
        creation_time() == ((std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    const auto has_stream = [&archive] {
        WIN32_FIND_STREAM_DATA stream;
        const HANDLE search = FindFirstStreamW(archive.c_str(), FindStreamInfoStandard, &stream, 0);
        bool found = false;
        for (bool more = search != INVALID_HANDLE_VALUE; more;
             more = FindNextStreamW(search, &stream)) {
            found = found || std::wstring(stream.cStreamName) == L":notes:$DATA";
        }
        if (search != INVALID_HANDLE_VALUE) FindClose(search);
        return found;
    };
    write(fs::path(archive + L":notes"), "the user's notes");
    const bool keeps_streams = has_stream();
    if (!keeps_streams)
        fs::remove(fs::path(archive + L":notes"));  // a plain file where streams are missing
    if (!keeps_time && !keeps_streams) {
        GTEST_SKIP() << "this file system keeps neither a creation time set nor alternate streams";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(unpack(read(root / "game.VEK")).size(), 1u);
    if (keeps_time) {
        EXPECT_EQ(creation_time(),
                  (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime);
    }
    if (keeps_streams) {
        EXPECT_TRUE(has_stream());
    }
    EXPECT_TRUE(temporaries(root).empty());
    if (!keeps_time || !keeps_streams) {
        GTEST_SKIP() << "checked only what this file system keeps: "
                     << (keeps_time ? "the creation time" : "alternate streams");
    }
}

// A run cut off while the system swapped its archive in can leave the previous archive under
// its own temporary name and none at the archive's path: the next run puts it back before it
// reads the listing, so that even a run of its own that fails, on a member or on the listing
// itself, leaves the previous archive where it was.
TEST_F(Replacing, ThePreviousArchiveLeftAsideIsPutBack) {
    write(root / "game" / "one.dat", "1");
    const std::string aside = vek::temporary_name_prefix("GAME.VEK") + "4242-0.old.tmp";
    for (const char* listing : {"one.dat\r\nmissing.dat\r\n", "one.dat\r\n\r\n", "\xFF\xFEo\0"}) {
        SCOPED_TRACE(listing);
        fs::remove(root / "game.VEK");
        write(root / "game.QOR", listing);
        write(root / aside, "an older archive");
        const tool_run failed = run_tool({"game.QOR"}, root);
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(read(root / "game.VEK"), "an older archive");
        EXPECT_TRUE(temporaries(root).empty());
    }
}

// The new archive keeps the previous one's attributes, and has the archive bit set.
TEST_F(Replacing, ReplacingKeepsTheHiddenAttributeAndSetsTheArchiveBit) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    ASSERT_TRUE(SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_HIDDEN));
    if ((GetFileAttributesA(archive.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
        GTEST_SKIP() << "this file system does not keep the hidden attribute";
    }
    const tool_run run = run_tool({"game.QOR"}, root);
    EXPECT_EQ(run.status, 0) << run.output;
    const DWORD attributes = GetFileAttributesA(archive.c_str());
    EXPECT_NE(attributes & FILE_ATTRIBUTE_HIDDEN, 0u);
    // The previous archive had been backed up (no archive bit); the new contents have not.
    EXPECT_NE(attributes & FILE_ATTRIBUTE_ARCHIVE, 0u);
    SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A read-only archive is refused before any member is read.
TEST_F(Replacing, AReadOnlyArchiveIsRefused) {
    write(root / "game.QOR", "one.dat\r\n");
    write(root / "game" / "one.dat", "1");
    write(root / "game.VEK", "an older archive");
    const std::string archive = (root / "game.VEK").string();
    ASSERT_TRUE(SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_READONLY));
    const std::set<std::string> before = snapshot(root);
    const tool_run refused = run_tool({"game.QOR"}, root);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, banner + "\n- game.QOR opened with success.\n" +
                                  "ERROR: Unable to open \"game.VEK\": it is read-only.\n");
    EXPECT_EQ(snapshot(root), before);
    SetFileAttributesA(archive.c_str(), FILE_ATTRIBUTE_NORMAL);
}

#endif

}  // namespace
