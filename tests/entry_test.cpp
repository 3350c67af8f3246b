// SPDX-License-Identifier: ISC
// Runs the built program in a fresh folder per case and checks what it
// prints, on which stream, its exit status and the files it leaves.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scratch.h"

namespace
{

struct Outcome {
	int status;
	std::string out, err;
};

// An ordinary user for the runs that must not be root's.
constexpr uid_t NOBODY = 65534;

// Rows that change the host, attaching a loop device or making a device
// node, run only when asked, as root: TARNVEL_TEST_DEVICES=1.
bool
may_change_devices()
{
	const char *asked = getenv("TARNVEL_TEST_DEVICES");
	return getuid() == 0 && asked != nullptr && std::string(asked) == "1";
}

// A copy of the program that any user may run, wherever the build is.
const std::string &
public_program()
{
	static Scratch copy;
	static const std::string path = [] {
		std::string p = copy.path("tarnvel_notes");
		std::filesystem::copy_file(TARNVEL_NOTES, p);
		std::filesystem::permissions(
		    copy.dir,
		    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
		        std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
		    std::filesystem::perm_options::add);
		return p;
	}();
	return path;
}

// Standard output for run_notes: a pipe whose reader has gone.
const char *const READERLESS = "a pipe whose reader has gone";

// Runs the program in the folder, under umask 022; as_user, a root
// caller's child runs it as NOBODY instead, in a folder that user owns.
// Standard output goes to out_to when given (a file, or READERLESS), and
// is not captured. The words of wrap, when given, run the program.
Outcome
run_notes(const Scratch &s, const std::vector<std::string> &args = {}, bool as_user = false,
          const char *out_to = nullptr, const std::vector<std::string> &wrap = {})
{
	bool drop = as_user && getuid() == 0;
	if (drop && chown(s.dir.c_str(), NOBODY, NOBODY) != 0)
		return {-1, "", "chown failed"};
	std::vector<std::string> words = wrap;
	words.push_back(as_user ? public_program() : TARNVEL_NOTES);
	words.insert(words.end(), args.begin(), args.end());
	std::vector<char *> argv;
	for (auto &w : words)
		argv.push_back(w.data());
	argv.push_back(nullptr);

	// Beside the folder, not in it, so the folder holds only what the program left.
	std::string out = s.dir.string() + ".out";
	std::string err = s.dir.string() + ".err";
	pid_t pid = fork();
	if (pid == 0) {
		if (chdir(s.dir.c_str()) != 0)
			_exit(126);
		int gone[2] = {-1, -1};
		if (out_to == READERLESS && (pipe(gone) != 0 || close(gone[0]) != 0))
			_exit(126);
		dup2(out_to == READERLESS
		         ? gone[1]
		         : open(out_to ? out_to : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
		     1);
		dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
		umask(022);
		if (drop &&
		    (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	int wstatus = 0;
	waitpid(pid, &wstatus, 0);
	return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, take(out), take(err)};
}

std::string
card(std::size_t size, char first, char rest = '\0')
{
	std::string bytes(size, rest);
	if (size > 0)
		bytes[0] = first;
	return bytes;
}

// Every successful run prints nothing and leaves the one log line, the
// first byte in decimal, whatever its top bit or the card's size, in a
// log whose mode is what the shell's > gives there: the umask's, or the
// folder's default ACL's, even where every chmod is refused. A row whose
// setup fails here is skipped.
TEST(Entry, LogsTheFirstByteUnsigned)
{
	struct {
		const char *name;
		std::string card;
		const char *line;
		bool linked = false; // card.raw a symbolic link to where the card is kept
		mode_t mask = 022;
		const char *setup = nullptr; // a command run in the folder first
		std::vector<std::string> wrap = {};
	} cases[] = {
	    {"zero", card(512, '\x00', '\xff'), "Buffer has: 0\n"},
	    {"x7f", card(512, '\x7f'), "Buffer has: 127\n"},
	    {"x80", card(512, '\x80'), "Buffer has: 128\n"},
	    {"xff", card(512, '\xff'), "Buffer has: 255\n"},
	    {"many blocks", card(8 * 512, '\x42', '\xff'), "Buffer has: 66\n"},
	    {"short", card(100, '\xc8'), "Buffer has: 200\n"},
	    {"one byte", card(1, '\xab'), "Buffer has: 171\n"},
	    {"empty", card(0, '\0'), "Buffer has: 0\n"},
	    {"linked", card(512, '\x5a'), "Buffer has: 90\n", true},
	    {"umask 002",
	     card(512, '\x03'),
	     "Buffer has: 3\n",
	     false,
	     002,
	     nullptr,
	     {"sh", "-c", "umask 002 && exec \"$0\""}},
	    // The card, and then the new file, may take descriptor 0.
	    {"standard input closed",
	     card(512, '\x04'),
	     "Buffer has: 4\n",
	     false,
	     022,
	     nullptr,
	     {"sh", "-c", "exec \"$0\" <&-"}},
	    {"a default ACL that others may not read", card(512, '\x05'), "Buffer has: 5\n", false,
	     022, "chmod 755 . && setfacl -d -m o::- . 2>/dev/null"},
	    {"every chmod refused",
	     card(512, '\x06'),
	     "Buffer has: 6\n",
	     false,
	     022,
	     "strace -o /dev/null true 2>/dev/null",
	     {"strace", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
	      "inject=chmod,fchmod,fchmodat:error=EPERM"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch s;
		std::string setup = "cd " + s.dir.string() + " && " + (c.setup ? c.setup : "true");
		if (std::system(setup.c_str()) != 0) {
			printf("[ SKIPPED  ] %s: can't be made here\n", c.name);
			continue;
		}
		s.write(c.linked ? "kept.raw" : "card.raw", c.card);
		if (c.linked)
			std::filesystem::create_symlink(s.path("kept.raw"), s.path("card.raw"));
		Outcome r = run_notes(s, {}, false, nullptr, c.wrap);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(s.read("tarnvel_log.txt"), c.line);
		// What the shell's > makes in that folder, under that umask.
		mode_t mask = umask(c.mask);
		int fd = open(s.path("by the shell").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
		umask(mask);
		struct stat made = {}, shell = {};
		EXPECT_EQ(stat(s.path("tarnvel_log.txt").c_str(), &made), 0);
		EXPECT_EQ(fstat(fd, &shell), 0);
		close(fd);
		EXPECT_EQ(made.st_mode & 07777, shell.st_mode & 07777);
	}
}

// Without a readable card the message goes to standard output, or when
// that is full, or a pipe whose reader has gone, a line to standard error
// says so; the status is 2, and no log is made or changed.
TEST(Entry, NoCard)
{
	for (bool card_is_dir : {false, true}) {
		for (bool log_before : {false, true}) {
			for (const char *out_to :
			     {static_cast<const char *>(nullptr), "/dev/full", READERLESS}) {
				bool lost = out_to != nullptr; // the line can't be written there
				SCOPED_TRACE(testing::Message()
				             << "card directory " << card_is_dir << ", earlier log "
				             << log_before << ", standard output "
				             << (lost ? out_to : "a file"));
				Scratch s;
				if (card_is_dir)
					std::filesystem::create_directory(s.path("card.raw"));
				if (log_before)
					s.write("tarnvel_log.txt", "earlier\n");
				Outcome r = run_notes(s, {}, false, out_to);
				EXPECT_EQ(r.status, 2);
				EXPECT_EQ(r.out, lost ? "" : "Could not open card.raw.\n");
				EXPECT_EQ(r.err, lost ? "Could not write standard output.\n" : "");
				EXPECT_EQ(s.read("tarnvel_log.txt"),
				          log_before ? std::optional<std::string>("earlier\n")
				                     : std::nullopt);
			}
		}
	}
}

// A child that does f in the background, for a test to reap later.
template <typename F>
void
in_background(F f)
{
	fflush(nullptr);
	if (fork() == 0)
		_exit(f() ? 0 : 1);
}

bool
strace_works()
{
	static bool works = std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
	return works;
}

// Another case's card, beside this one.
void
another_case(const Scratch &s)
{
	std::filesystem::create_directory(s.path("B"));
	s.write("B/card.raw", card(512, '\x02'));
}

// The card's only name is the log's; card.raw links to it.
bool
card_only_at_log(const Scratch &s)
{
	std::filesystem::rename(s.path("card.raw"), s.path("tarnvel_log.txt"));
	std::filesystem::create_symlink("tarnvel_log.txt", s.path("card.raw"));
	return true;
}

// strace's words that run the program with one call failing: the first
// call of one of syscalls (a comma-separated list, as C libraries differ
// in which they make) whose traced line names marker, counted in a run
// of its own beside an old log. LeakSanitizer can't run under a tracer.
std::vector<std::string>
failing(const std::string &syscalls, const std::string &marker, const std::string &error)
{
	if (!strace_works())
		return {};
	Scratch dry;
	dry.write("card.raw", card(512, '\x01'));
	dry.write("tarnvel_log.txt", "earlier\n");
	std::string trace = dry.dir.string() + ".trace";
	std::vector<std::string> words = {
	    "strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=" + syscalls};
	std::vector<std::string> dry_words = words;
	dry_words.insert(dry_words.end(), {"-y", "-o", trace});
	run_notes(dry, {}, false, nullptr, dry_words);
	std::string lines = take(trace);
	std::map<std::string, int> made;
	for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1) {
		std::string line = lines.substr(at, lines.find('\n', at) - at);
		std::string call = line.substr(0, line.find('('));
		if (("," + syscalls + ",").find("," + call + ",") == std::string::npos)
			continue;
		made[call]++;
		if (line.find(marker) != std::string::npos) {
			words.insert(words.end(), {"-o", "/dev/null", "-e",
			                           "inject=" + call + ":error=" + error +
			                               ":when=" + std::to_string(made[call])});
			return words;
		}
	}
	ADD_FAILURE() << "no call of " << syscalls << " names " << marker;
	return {};
}

const std::string IS_CARD = "Could not write tarnvel_log.txt: it is card.raw.\n";
const std::string NOT_CREATED = "Could not create tarnvel_log.txt.\n";
const std::string NOT_WRITTEN = "Could not write tarnvel_log.txt.\n";
const std::string ON_CARD = "Could not write tarnvel_log.txt: it is on card.raw.\n";
const std::string CANT_TELL =
    "Could not write tarnvel_log.txt: can't tell whether it is on card.raw.\n";

// Runs the program once in a folder made ready, and checks the run: its
// status and its line on standard error, nothing on standard output; a
// new log that holds the line, or nothing new in the folder but links
// planted there; kept, when given, as it was; and the card unchanged.
// Where the folder is or may be stored on the card, the writeback of its
// own mount may change the card, so there the card must only not hold
// the line. With as_user, the run is an ordinary user's.
void
check_run(const Scratch &s, int status, const std::string &err, const char *kept,
          const std::vector<std::string> &wrap, bool as_user = false)
{
	namespace fs = std::filesystem;
	bool on_card = err == ON_CARD || err == CANT_TELL;
	auto card_was = on_card ? std::nullopt : s.read("card.raw");
	auto kept_was = kept ? s.read(kept) : std::nullopt;
	std::set<std::string> names, names_was;
	for (const auto &e : fs::directory_iterator(s.dir))
		if (!e.is_symlink())
			names_was.insert(e.path().filename());
	Outcome r = run_notes(s, {}, as_user, nullptr, wrap);
	// Whatever the row started in the background has ended.
	while (wait(nullptr) > 0) {
	}
	// strace's own lines, first, are not the program's.
	while (r.err.find("strace: ") < r.err.find('\n'))
		r.err.erase(0, r.err.find('\n') + 1);
	EXPECT_EQ(r.status, status);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, err);
	if (on_card) {
		sync();
		EXPECT_EQ(s.read("card.raw").value_or("").find("Buffer has: "), std::string::npos)
		    << "the line is on the card";
	} else {
		// Compared whole, as a card may be a device of megabytes.
		EXPECT_TRUE(s.read("card.raw") == card_was) << "the card changed";
	}
	if (kept) {
		EXPECT_EQ(s.read(kept), kept_was);
	}
	for (const auto &e : fs::directory_iterator(s.dir))
		if (!e.is_symlink())
			names.insert(e.path().filename());
	if (status == 0) {
		names_was.insert("tarnvel_log.txt");
		struct stat made = {};
		EXPECT_EQ(lstat(s.path("tarnvel_log.txt").c_str(), &made), 0);
		EXPECT_EQ(made.st_mode, S_IFREG | 0644u);
		EXPECT_EQ(s.read("tarnvel_log.txt"), "Buffer has: 1\n");
	}
	EXPECT_EQ(names, names_was);
}

// What stands at the log's name, placed in a folder that holds the card;
// false when it can't be made here.
struct Standing {
	const char *name;
	bool (*place)(const Scratch &);
	int status; // 0: the log holds the line
	std::string err;
	const char *kept; // a file the run leaves as it was
	std::vector<std::string> wrap = {};
	bool as_user = false;
};

void
run_standing(const std::vector<Standing> &rows)
{
	for (const auto &c : rows) {
		SCOPED_TRACE(c.name);
		Scratch s;
		s.write("card.raw", card(512, '\x01'));
		if (c.place(s))
			check_run(s, c.status, c.err, c.kept, c.wrap, c.as_user);
		else
			printf("[ SKIPPED  ] %s: can't be made here\n", c.name);
	}
}

// What stands at the log's name is replaced by a new file, never written
// through: an old log, a link to another file or another case's card, a
// pipe. A name that is the card is refused; a run that fails leaves the
// old log whole and nothing else behind; the card is never changed.
TEST(Entry, WhatStandsAtTheLog)
{
	namespace fs = std::filesystem;
	run_standing({
	    {"a directory",
	     [](const Scratch &s) { return fs::create_directory(s.path("tarnvel_log.txt")); }, 1,
	     NOT_CREATED, nullptr},
	    {"a symbolic link to /dev/full",
	     [](const Scratch &s) {
		     fs::create_symlink("/dev/full", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", nullptr},
	    {"a hard link to the card",
	     [](const Scratch &s) {
		     fs::create_hard_link(s.path("card.raw"), s.path("tarnvel_log.txt"));
		     return true;
	     },
	     1, IS_CARD, nullptr},
	    {"a symbolic link to the card",
	     [](const Scratch &s) {
		     fs::create_symlink("card.raw", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     1, IS_CARD, nullptr},
	    {"the card's only name, card.raw a link to it", card_only_at_log, 1, IS_CARD,
	     "tarnvel_log.txt"},
	    {"a symbolic link that leads nowhere",
	     [](const Scratch &s) {
		     fs::create_symlink("gone/log", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", nullptr},
	    {"a symbolic link to itself",
	     [](const Scratch &s) {
		     fs::create_symlink("tarnvel_log.txt", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", nullptr},
	    {"a hard link to another case's card",
	     [](const Scratch &s) {
		     another_case(s);
		     fs::create_hard_link(s.path("B/card.raw"), s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", "B/card.raw"},
	    {"a symbolic link to another case's card",
	     [](const Scratch &s) {
		     another_case(s);
		     fs::create_symlink("B/card.raw", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", "B/card.raw"},
	    {"an old log with a second name",
	     [](const Scratch &s) {
		     s.write("tarnvel_log.txt", "earlier\n");
		     fs::create_hard_link(s.path("tarnvel_log.txt"), s.path("second.txt"));
		     return true;
	     },
	     0, "", "second.txt"},
	    {"an old log longer than the line",
	     [](const Scratch &s) {
		     s.write("tarnvel_log.txt",
		             "an earlier line, longer than the new one\nand more\n");
		     return true;
	     },
	     0, "", nullptr},
	    {"a symbolic link to /dev/null",
	     [](const Scratch &s) {
		     fs::create_symlink("/dev/null", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     0, "", nullptr},
	    {"a named pipe nobody reads",
	     [](const Scratch &s) { return mkfifo(s.path("tarnvel_log.txt").c_str(), 0644) == 0; },
	     0, "", nullptr},
	    {"a named pipe with a reader",
	     [](const Scratch &s) {
		     static std::string to;
		     static int in;
		     to = s.path("other.txt");
		     s.write("other.txt", "earlier\n");
		     if (mkfifo(s.path("tarnvel_log.txt").c_str(), 0644) != 0 ||
		         (in = open(s.path("tarnvel_log.txt").c_str(), O_RDONLY | O_NONBLOCK)) < 0)
			     return false;
		     // Open before the run, it waits a while for a writer and
		     // keeps what it gets.
		     in_background([] {
			     struct pollfd ready = {in, POLLIN, 0};
			     char got[64];
			     ssize_t n = poll(&ready, 1, 300) > 0 ? read(in, got, sizeof(got)) : 0;
			     int out = open(to.c_str(), O_WRONLY | O_APPEND);
			     return n <= 0 || write(out, got, static_cast<std::size_t>(n)) == n;
		     });
		     return close(in) == 0;
	     },
	     0, "", "other.txt"},
	    // A name taken is passed over, whatever stands there.
	    {"a link to the card at the new file's first name",
	     [](const Scratch &) { return true; },
	     0,
	     "",
	     nullptr,
	     {"sh", "-c", "ln -s card.raw .tarnvel_log.txt.$$.0 && exec \"$0\""}},
	    {"the log's name behind a folder that can't be searched",
	     [](const Scratch &s) {
		     fs::create_directory(s.path("shut"));
		     fs::permissions(s.path("shut"), fs::perms::owner_read);
		     fs::create_symlink("shut/log", s.path("tarnvel_log.txt"));
		     return true;
	     },
	     1,
	     NOT_WRITTEN,
	     nullptr,
	     {},
	     true},
	    {"a file size limit",
	     [](const Scratch &s) {
		     s.write("tarnvel_log.txt", "earlier\n");
		     return std::system("prlimit --fsize=5 true 2>/dev/null") == 0;
	     },
	     1,
	     NOT_WRITTEN,
	     "tarnvel_log.txt",
	     // Standard error through a pipe, which no file size limit holds;
	     // bash in the C locale, which it never warns that it lacks.
	     {"env", "LC_ALL=C", "bash", "-c",
	      "prlimit --fsize=5 \"$0\" 2>&1 | cat >&2; exit ${PIPESTATUS[0]}"}},
	});
}

// A call of the run that fails leaves the old log whole and nothing
// else behind, as does a name swapped for the card's just before the
// rename. The calls fail, or wait, under strace.
TEST(Entry, WhenACallFails)
{
	if (!strace_works())
		GTEST_SKIP() << "needs strace";
	auto traced_old_log = [](const Scratch &s) {
		s.write("tarnvel_log.txt", "earlier\n");
		return true;
	};
	run_standing({
	    {"an old log swapped for a hard link to the card before the rename",
	     [](const Scratch &s) {
		     static std::string dir;
		     dir = s.dir.string();
		     s.write("tarnvel_log.txt", "earlier\n");
		     in_background([] {
			     usleep(500000);
			     return chdir(dir.c_str()) == 0 && link("card.raw", "swap") == 0 &&
			            rename("swap", "tarnvel_log.txt") == 0;
		     });
		     return true;
	     },
	     0,
	     "",
	     nullptr,
	     // The rename held for a second, so a swap half a second in
	     // comes after every check of the name.
	     {"strace", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
	      "inject=rename:delay_enter=1000000"}},
	    {"the new file can't be created", traced_old_log, 1, NOT_CREATED, "tarnvel_log.txt",
	     failing("openat", ".tarnvel_log.txt.", "EACCES")},
	    {"a name for the new file that is taken", traced_old_log, 0, "", nullptr,
	     failing("openat", ".tarnvel_log.txt.", "EEXIST")},
	    {"the line can't be written", traced_old_log, 1, NOT_WRITTEN, "tarnvel_log.txt",
	     failing("write", ".tarnvel_log.txt.", "ENOSPC")},
	    {"the line can't be put on the disk", traced_old_log, 1, NOT_WRITTEN, "tarnvel_log.txt",
	     failing("fsync", ".tarnvel_log.txt.", "EIO")},
	    {"the new file can't be closed", traced_old_log, 1, NOT_WRITTEN, "tarnvel_log.txt",
	     failing("close", ".tarnvel_log.txt.", "EIO")},
	    {"the new file can't be renamed", traced_old_log, 1, NOT_CREATED, "tarnvel_log.txt",
	     failing("rename", ".tarnvel_log.txt.", "EXDEV")},
	    {"the card can't be examined", traced_old_log, 1, NOT_WRITTEN, "tarnvel_log.txt",
	     failing("fstat,newfstatat", "card.raw>", "EIO")},
	    {"the log's name, the card's only name, can't be examined", card_only_at_log, 1,
	     NOT_WRITTEN, "tarnvel_log.txt",
	     failing("stat,newfstatat,statx", "\"tarnvel_log.txt\"", "EIO")},
	    {"the folder can't be examined", traced_old_log, 1, CANT_TELL, "tarnvel_log.txt",
	     failing("stat,newfstatat,statx", "\".\"", "EIO")},
	});
}

// Mounts of the test's own, in a mount namespace of its own, as root.
bool
own_mounts()
{
	static bool own = getuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
	                  mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
	return own;
}

// The shell functions that a device row's setup is written with. Run in
// the row's folder R, as root, in the test's mount namespace, they keep
// what they make beside it, under R's own name: images, mount points,
// and the lists of the mounts, partitions and loop devices that undo
// takes away again.
const char *const LAYOUTS = R"sh(
# The card's first block, as card.raw; card.raw a link to $1.
raw() { printf '\001' >card.raw && truncate -s 512 card.raw; }
card() { ln -sfn "$1" card.raw; }
# An image R.$1 of $2 bytes, the card's first block at byte $3; its path.
img() {
	truncate -s "$2" "$R.$1" && printf '\001' | dd of="$R.$1" bs=1 seek="${3:-0}" conv=notrunc status=none &&
	echo "$R.$1"
}
# A loop device over $1 from byte $2, for $3 bytes (0: to its end).
loop() {
	l=$(losetup -f --show -o "${2:-0}" --sizelimit "${3:-0}" "$1") && echo "$l" >>"$R.loops" && echo "$l"
}
# Partition $2 of the device $1, from sector $3 for $4 sectors, once its node is made.
part() {
	addpart "$1" "$2" "$3" "$4" && echo "$1 $2" >>"$R.parts" &&
	for i in $(seq 100); do [ -b "$1p$2" ] && break; sleep 0.01; done && [ -b "$1p$2" ] && echo "$1p$2"
}
# A file system of type $1 from $2 mounted at $3 with the options $4,
# and the folder entered again, so that a mount over it is entered; what
# mounting writes is on the disk before the card is read.
at() {
	mkdir -p "$3" && mount -t "$1" -o "noatime${4:+,$4}" "$2" "$3" && realpath "$3" >>"$R.mounts" &&
	cd "$R" && sync
}
# A new file system of type $1 on $2, at $3 or over the folder.
fs() { mkfs."$1" -q $([ "$1" = btrfs ] && echo -f) "$2" >/dev/null 2>&1 && at "$1" "$2" "${3:-$R}"; }
# An overlay over the folder, its upper layer $1 and work folder $2 as
# its options give them.
overlay() { mkdir -p "$R.l" && at overlay overlay "$R" "lowerdir=$R.l,upperdir=$1,workdir=$2"; }
# A FUSE program mounted over the folder; some exit 0 without mounting.
fuse() { "$@" "$R" >/dev/null 2>&1 && echo "$R" >>"$R.mounts" && cd "$R" && mountpoint -q . && sync; }
undo() {
	ok=0
	[ ! -f "$R.mounts" ] || tac "$R.mounts" | while read -r m; do umount -l "$m" 2>/dev/null; done
	[ ! -f "$R.parts" ] || while read -r p; do delpart $p || ok=1; done <"$R.parts"
	[ ! -f "$R.loops" ] || while read -r l; do losetup -d "$l" || ok=1; done <"$R.loops"
	rm -rf "$R".*
	return $ok
}
)sh";

// Where the card is a device, or the folder is stored on the card or
// beside it, through loop devices, partitions and file systems. These
// rows attach devices, make nodes and mount: they run only as root, with
// TARNVEL_TEST_DEVICES=1, in the test's own mount namespace. A row whose
// tools are missing is skipped.
TEST(Entry, OnDevices)
{
	if (!may_change_devices() || !own_mounts())
		GTEST_SKIP() << "changes the host: runs only as root with TARNVEL_TEST_DEVICES=1";
	struct {
		const char *name;
		const char *setup; // with LAYOUTS, in the folder that holds the card
		int status;
		std::string err;
		const char *kept = nullptr;
		const char *wrap = nullptr; // a shell command that runs "$0", the program
		bool as_user = false;
	} layouts[] = {
	    // A node at the log's name: refused when it is the card's.
	    {"a second node of the card's device",
	     R"sh(d=$(loop "$(img c 1M)") && card "$d" && mknod tarnvel_log.txt b $(stat -c '0x%t 0x%T' "$d"))sh",
	     1, IS_CARD},
	    {"a node of another device than the card's",
	     R"sh(d=$(loop "$(img c 1M)") && o=$(loop "$(img o 1M)") && card "$d" && ln -s "$o" other &&
	        mknod tarnvel_log.txt b $(stat -c '0x%t 0x%T' "$o"))sh",
	     0, "", "other"},
	    {"a second node of the card's character device",
	     "card /dev/null && mknod tarnvel_log.txt c 1 3", 1, IS_CARD},
	    {"a character node at the log's name with a block card's numbers",
	     R"sh(d=$(loop "$(img c 1M)") && card "$d" && mknod tarnvel_log.txt c $(stat -c '0x%t 0x%T' "$d"))sh",
	     0, ""},
	    // The folder's file system stored on the card, as the kernel shows:
	    // refused, and the line is nowhere on the card.
	    {"a folder on the card's device",
	     R"sh(d=$(loop "$(img c 1M)") && fs ext2 "$d" && card "$d")sh", 1, ON_CARD},
	    {"a partition of the card's device",
	     R"sh(d=$(loop "$(img c 8M)") && fs ext2 "$(part "$d" 1 2048 8192)" && card "$d")sh", 1,
	     ON_CARD},
	    {"a loop device over the card's device, from an offset",
	     R"sh(d=$(loop "$(img c 8M)") && fs ext2 "$(loop "$d" 1048576)" && card "$d")sh", 1,
	     ON_CARD},
	    {"a btrfs subvolume on the card's device",
	     R"sh(d=$(loop "$(img c 128M)") && fs btrfs "$d" && btrfs -q subvolume create sub >/dev/null &&
	        cd / && umount "$R" && at btrfs "$d" "$R" subvol=sub && card "$d")sh",
	     1, ON_CARD},
	    {"FUSE's ext2 on the card's device",
	     R"sh(d=$(loop "$(img c 8M)") && mkfs.ext2 -q "$d" && fuse fuse2fs -o nonempty "$d" && card "$d")sh",
	     1, ON_CARD},
	    // The layers of an overlay mounted over its own folder can't be
	    // reached; the upper layer's name has a space, a comma and a
	    // backslash, which mountinfo and the overlay escape.
	    {"an overlay whose upper layer is on the card's device",
	     R"sh(d=$(loop "$(img c 8M)") && fs ext2 "$d" "$R.m" && mkdir "$R.m/"'u p,q\r' "$R.m/w" &&
	        overlay "$R.m/"'u p\,q\\r' "$R.m/w" && card "$d")sh",
	     1, ON_CARD},
	    {"a file system mounted from the card's image",
	     R"sh(fs ext2 "$(loop "$(img c 8M)")" && card "$R.c")sh", 1, ON_CARD},
	    {"a second loop over the card loop's image",
	     R"sh(i=$(img c 8M) && c=$(loop "$i") && fs ext2 "$(loop "$i")" && card "$c")sh", 1,
	     ON_CARD},
	    {"the card partition 1, the folder on a loop inside it",
	     R"sh(d=$(loop "$(img c 16M 1048576)") && p=$(part "$d" 1 2048 8192) &&
	        fs ext2 "$(loop "$d" 2097152 2097152)" && card "$p")sh",
	     1, ON_CARD},
	    {"the card partition 1, the folder on the whole disk",
	     R"sh(d=$(loop "$(img c 16M 1048576)") && p=$(part "$d" 1 2048 8192) && fs ext2 "$d" &&
	        card "$p")sh",
	     1, ON_CARD},
	    {"a loop over an image on the card's file system, the folder mounted from it",
	     R"sh(d=$(loop "$(img c 16M)") && fs ext2 "$d" "$R.m" && truncate -s 4M "$R.m/i" &&
	        fs ext2 "$(loop "$R.m/i")" && card "$d")sh",
	     1, ON_CARD},
	    {"file systems in images six deep, the card at the bottom",
	     R"sh(d=$(loop "$(img c 64M)") && m=$d && for i in 1 2 3 4 5; do
	          fs ext2 "$m" "$R.$i" && truncate -s $((64 >> i))M "$R.$i/i" && m=$(loop "$R.$i/i") || exit 1
	        done && fs ext2 "$m" && card "$d")sh",
	     1, ON_CARD},
	    {"btrfs on two devices, the card the second",
	     R"sh(a=$(loop "$(img a 128M)") && d=$(loop "$(img c 128M)") &&
	        mkfs.btrfs -q -f -m raid1 -d raid1 "$a" "$d" >/dev/null 2>&1 && at btrfs "$a" "$R" "device=$d" &&
	        card "$d")sh",
	     1, ON_CARD},
	    {"FUSE's ext2 from a link to the card's device",
	     R"sh(d=$(loop "$(img c 8M)") && mkfs.ext2 -q "$d" && ln -s "$d" "$R.link" &&
	        fuse fuse2fs -o nonempty "$R.link" && card "$d")sh",
	     1, ON_CARD},
	    // What the guard can't see past refuses the run.
	    {"the folder's image deleted, the card its other name",
	     R"sh(i=$(img c 8M) && ln "$i" "$R.p" && fs ext2 "$(loop "$R.p")" && rm "$R.p" && : >"$R.p (deleted)" &&
	        card "$i")sh",
	     1, CANT_TELL},
	    {"/sys hidden, with a card file", "at tmpfs tmpfs /sys", 1, CANT_TELL},
	    {"/sys hidden, the folder on btrfs",
	     R"sh(fs btrfs "$(loop "$(img b 128M)")" && raw && at tmpfs tmpfs /sys)sh", 1,
	     CANT_TELL},
	    {"a btrfs folder that the user can't read",
	     R"sh(fs btrfs "$(loop "$(img b 128M)")" && raw && chmod 333 .)sh", 1, CANT_TELL,
	     nullptr, nullptr, true},
	    {"an overlay whose upper layer the user can't look at",
	     R"sh(mkdir -m 700 "$R.s" && mkdir "$R.s/u" "$R.s/w" && overlay "$R.s/u" "$R.s/w" && raw)sh",
	     1, CANT_TELL, nullptr, nullptr, true},
	    {"the folder's image on a file system unmounted since",
	     R"sh(at tmpfs tmpfs "$R.t" && truncate -s 8M "$R.t/unmounted.img" &&
	        fs ext2 "$(loop "$R.t/unmounted.img")" && umount -l "$R.t" && raw)sh",
	     1, CANT_TELL},
	    {"/sys hidden, with a card device",
	     R"sh(card "$(loop "$(img c 1M)")" && at tmpfs tmpfs /sys)sh", 1, CANT_TELL},
	    {"/proc hidden, the folder an overlay",
	     R"sh(at tmpfs tmpfs "$R.t" && mkdir "$R.t/u" "$R.t/w" && overlay "$R.t/u" "$R.t/w" && raw)sh",
	     1, CANT_TELL, nullptr,
	     // The sanitizers find their options and the program's name there.
	     R"sh(exec unshare -m sh -c 'mount -t tmpfs tmpfs /proc && mkdir /proc/self && ln -s "$1" /proc/self/exe &&
	        printf "ASAN_OPTIONS=detect_leaks=0\0" >/proc/self/environ && exec "$1"' sh "$0")sh"},
	    {"the folder's overlay unmounted under the run",
	     R"sh(at tmpfs tmpfs "$R.t" && mkdir "$R.t/u" "$R.t/w" && overlay "$R.t/u" "$R.t/w" && raw)sh",
	     1, CANT_TELL, nullptr, R"sh(umount -l "$PWD" && exec "$0")sh"},
	    {"the file system's type can't be asked", R"sh(at tmpfs tmpfs "$R" && raw)sh", 1,
	     CANT_TELL, nullptr,
	     R"sh(exec strace -qq -o /dev/null -E ASAN_OPTIONS=detect_leaks=0 -e inject=statfs:error=EIO "$0")sh"},
	    // A path that a mount names but that names nothing here, as a
	    // container's upper layer on the host, or an image named relative
	    // to the program that mounted it: it can't hold a card file, but
	    // may be on a card device.
	    {"an overlay whose upper layer names nothing here, with a card file",
	     R"sh(at tmpfs tmpfs "$R.t" && mkdir "$R.t/u" "$R.t/w" && overlay "$R.t/u" "$R.t/w" &&
	        umount -l "$R.t" && raw)sh",
	     0, ""},
	    {"an overlay whose upper layer names nothing here, with a card device",
	     R"sh(at tmpfs tmpfs "$R.t" && mkdir "$R.t/u" "$R.t/w" && overlay "$R.t/u" "$R.t/w" &&
	        umount -l "$R.t" && card "$(loop "$(img c 1M)")")sh",
	     1, CANT_TELL},
	    {"FUSE's ext2 from an image named relatively, with a card file",
	     R"sh(i=$(img j 8M) && mkfs.ext2 -q "$i" && cd "${i%/*}" && fuse fuse2fs -o nonempty "${i##*/}" &&
	        raw)sh",
	     0, ""},
	    {"FUSE's ext2 from an image named relatively, with a card device",
	     R"sh(i=$(img j 8M) && mkfs.ext2 -q "$i" && cd "${i%/*}" && fuse fuse2fs -o nonempty "${i##*/}" &&
	        card "$(loop "$(img c 1M)")")sh",
	     1, CANT_TELL},
	    // A disk shared with the card, but none of its bytes: not refused.
	    {"the card on one partition, the folder on another",
	     R"sh(d=$(loop "$(img c 16M 1048576)") && p=$(part "$d" 1 2048 8192) &&
	        fs ext2 "$(part "$d" 2 10240 20480)" && card "$p")sh",
	     0, ""},
	    {"a loop past the card's partition",
	     R"sh(d=$(loop "$(img c 16M 1048576)") && p=$(part "$d" 1 2048 8192) &&
	        fs ext2 "$(loop "$d" 8388608)" && card "$p")sh",
	     0, ""},
	    {"a loop before the card's partition, its size limited",
	     R"sh(d=$(loop "$(img c 16M 1048576)") && p=$(part "$d" 1 2048 8192) &&
	        fs ext2 "$(loop "$d" 0 1048576)" && card "$p")sh",
	     0, ""},
	    {"a card device, the folder on tmpfs",
	     R"sh(at tmpfs tmpfs "$R" && card "$(loop "$(img c 1M)")")sh", 0, ""},
	    // An overlay with no upper layer stores nothing, and can't be written.
	    {"a read-only overlay",
	     R"sh(mkdir "$R.l" "$R.k" && cp card.raw "$R.l" && at overlay overlay "$R" "lowerdir=$R.l:$R.k")sh",
	     1, NOT_CREATED},
	    // A mirror over its own source comes back to its mount, and ends.
	    {"a FUSE mirror over its own folder", R"sh(fuse bindfs "$R")sh", 0, ""},
	    {"a card image, the folder on another image's file system",
	     R"sh(fs ext2 "$(loop "$(img o 8M)")" && raw)sh", 0, ""},
	    // The file system stops as at a power cut, its journal written, and
	    // is mounted again: the log is whole. The smallest XFS, sparse.
	    {"a crash right after a run",
	     R"sh(fs xfs "$(loop "$(img x 300M)")" && raw && echo earlier >tarnvel_log.txt && sync)sh",
	     0, "", nullptr,
	     R"sh("$0" && xfs_io -x -c 'shutdown -f' . && d=$(findmnt -no SOURCE -T .) && cd .. &&
	        umount "$OLDPWD" && mount "$d" "$OLDPWD")sh"},
	    // Two pages: the card and the old log fill them.
	    {"a full disk",
	     R"sh(at tmpfs tmpfs "$R" size=8k,mode=755 && raw && echo earlier >tarnvel_log.txt)sh",
	     1, NOT_WRITTEN, "tarnvel_log.txt"},
	    // Fresh tmpfs mounts number their first files alike.
	    {"a file on another file system with the card's inode number",
	     R"sh(at tmpfs tmpfs a size=64k && at tmpfs tmpfs b size=64k && mv card.raw a && card a/card.raw &&
	        echo earlier >b/log && ln -s b/log tarnvel_log.txt &&
	        [ "$(stat -c %i a/card.raw)" = "$(stat -c %i b/log)" ])sh",
	     0, "", "b/log"},
	};
	int made = 0;
	for (const auto &c : layouts) {
		SCOPED_TRACE(c.name);
		Scratch s;
		s.write("card.raw", card(512, '\x01'));
		std::string row = "R=" + s.dir.string() + "\n" + LAYOUTS;
		if (std::system((row + "cd \"$R\" && " + c.setup).c_str()) == 0) {
			made++;
			check_run(s, c.status, c.err, c.kept,
			          c.wrap ? std::vector<std::string>{"sh", "-c", c.wrap}
			                 : std::vector<std::string>{},
			          c.as_user);
		} else {
			printf("[ SKIPPED  ] %s: can't be made here\n", c.name);
		}
		EXPECT_EQ(std::system((row + "undo").c_str()), 0);
	}
	if (made == 0)
		GTEST_SKIP() << "no layout can be made here";
}

// Writes bytes into a named pipe from another process: the first part,
// then, once a reader has taken it, the rest. With hold the writer keeps
// the pipe open afterwards, so its reader sees no end of input.
pid_t
feed(const std::string &fifo, const std::string &bytes, std::size_t first, bool hold)
{
	// The writer does not exec: leave it nothing of ours to print twice.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	int fd = open(fifo.c_str(), O_WRONLY);
	bool ok = fd >= 0 && write(fd, bytes.data(), first) == static_cast<ssize_t>(first);
	for (int queued = 1; ok && first < bytes.size() && queued > 0; usleep(1000))
		ok = ioctl(fd, FIONREAD, &queued) == 0;
	std::size_t rest = bytes.size() - first;
	ok = ok && write(fd, bytes.data() + first, rest) == static_cast<ssize_t>(rest);
	if (ok && hold)
		pause();
	_exit(ok ? 0 : 1);
}

// A card that is a pipe gives up its first block and nothing past it,
// however the block arrives; a pipe that ends early logs what it had.
TEST(Entry, PipedCardKeepsWhatFollowsTheFirstBlock)
{
	struct {
		const char *name;
		std::size_t size, first;
		bool hold;
	} cases[] = {
	    {"8192 bytes", 8192, 8192, true},
	    {"3 bytes, then the end", 3, 3, false},
	    {"100 bytes, a pause, then the rest", 1024, 100, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string sent(c.size, '\0');
		for (std::size_t i = 0; i < sent.size(); i++)
			sent[i] = static_cast<char>(0xc3 + i * 7);
		Scratch s;
		ASSERT_EQ(mkfifo(s.path("card.raw").c_str(), 0600), 0);
		pid_t writer = feed(s.path("card.raw"), sent, c.first, c.hold);
		Outcome r = run_notes(s);

		std::string left;
		int fd = open(s.path("card.raw").c_str(), O_RDONLY | O_NONBLOCK);
		char chunk[4096];
		for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;)
			left.append(chunk, static_cast<std::size_t>(n));
		close(fd);
		kill(writer, SIGKILL);
		waitpid(writer, nullptr, 0);

		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out + r.err, "");
		EXPECT_EQ(s.read("tarnvel_log.txt"), "Buffer has: 195\n");
		std::string kept = sent.substr(std::min<std::size_t>(512, c.size));
		EXPECT_EQ(left.size(), kept.size());
		EXPECT_TRUE(left == kept) << "the bytes after the first block differ";
	}
}

// Run as an ordinary user: a card it may only read is read, one it may
// not read at all is no card.
TEST(Entry, CardPermissions)
{
	struct {
		std::filesystem::perms mode;
		int status;
		const char *out;
		std::optional<std::string> log;
	} cases[] = {
	    {std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
	         std::filesystem::perms::others_read,
	     0, "", "Buffer has: 9\n"},
	    {std::filesystem::perms::none, 2, "Could not open card.raw.\n", std::nullopt},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		Scratch s;
		s.write("card.raw", card(512, '\x09'));
		std::filesystem::permissions(s.path("card.raw"), c.mode);
		Outcome r = run_notes(s, {}, true);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(s.read("tarnvel_log.txt"), c.log);
	}
}

TEST(Entry, EachRunTruncatesTheLog)
{
	Scratch s;
	s.write("card.raw", card(512, '\x07'));
	s.write("tarnvel_log.txt", "an earlier line\nand another\n");
	EXPECT_EQ(run_notes(s).status, 0);
	EXPECT_EQ(run_notes(s).status, 0);
	EXPECT_EQ(s.read("tarnvel_log.txt"), "Buffer has: 7\n");
}

TEST(Entry, ArgumentsChangeNothing)
{
	const std::vector<std::vector<std::string>> argsets = {
	    {"-h"}, {"--version"}, {"other.raw", "tarnvel_log.txt"}, {"", "two words", "%s%n"}};
	for (const auto &args : argsets) {
		SCOPED_TRACE(args[0]);
		Scratch s;
		Outcome none = run_notes(s, args);
		EXPECT_EQ(none.status, 2);
		EXPECT_EQ(none.out, "Could not open card.raw.\n");

		s.write("card.raw", card(512, '\xfe'));
		Outcome r = run_notes(s, args);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out + r.err, "");
		EXPECT_EQ(s.read("tarnvel_log.txt"), "Buffer has: 254\n");
	}
}

} // namespace
