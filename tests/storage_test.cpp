// SPDX-License-Identifier: ISC
// Lines of /proc/self/mountinfo, made here, as the guard reads them:
// every user runs these, under the sanitizers too.

#include <string>

#include <gtest/gtest.h>

#include "storage.h"

namespace
{

// Each case feeds one mountinfo line to read_mount_line; rejected lines stop after the verdict,
// and accepted ones have id, type, source and upper compared as unescaped strings.
TEST(MountLine, FieldsWithTheirEscapesUndone)
{
	// A lowerdir of 10,000 characters checks that the upperdir after it is still found.
	std::string lower(10000, 'l');
	struct {
		const char *name;
		std::string line;
		bool read;
		uint64_t id = 0;
		// Unset fields stay zero or null, so rejected cases give only name, line and false.
		const char *type = nullptr, *source = nullptr, *upper = nullptr;
	} cases[] = {
	    {"a space, a tab and a newline",
	     R"(36 35 98:0 / /m rw master:1 - ext2 /a\040b\011c\012d rw,errors=continue)"
	     "\n",
	     true, 36, "ext2", "/a b\tc\nd", nullptr},
	    {"an overlay's comma and backslash",
	     R"(47 27 0:40 / /m rw - overlay overlay rw,lowerdir=/l,upperdir=/u\134\054p\134\134q,workdir=/w)",
	     true, 47, "overlay", "overlay", "/u,p\\q"},
	    {"a line of 10,000 characters",
	     "7 1 0:9 / /m rw - overlay overlay rw,lowerdir=/" + lower + ",upperdir=/up\n", true, 7,
	     "overlay", "overlay", "/up"},
	    {"escapes cut short at the line's end", R"(8 1 0:9 / /m rw - fuse /a\04 rw,upperdir=\)",
	     true, 8, "fuse", "/a\\04", "\\"},
	    {"no separator", "9 1 0:9 / /m rw ext2 /a rw", false},
	    {"no options", "9 1 0:9 / /m rw - ext2 /a", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// read_mount_line takes a writable char pointer, so the case's line is copied first.
		std::string line = c.line;
		struct mount_line mount = {};
		// ASSERT returns from the whole test, so fields are never read after a wrong verdict.
		ASSERT_EQ(read_mount_line(line.data(), &mount), c.read);
		if (!c.read)
			continue;
		EXPECT_EQ(mount.id, c.id);
		// EXPECT_STREQ counts two null pointers as equal, so a null expectation checks that the
		// field was left null.
		EXPECT_STREQ(mount.type, c.type);
		EXPECT_STREQ(mount.source, c.source);
		EXPECT_STREQ(mount.upper, c.upper);
	}
}

} // namespace
