// SPDX-License-Identifier: ISC
/*
 * Whether the working directory's file system is stored on the card.
 *
 * Each step of what stores what is a byte range: a partition of its
 * disk, a loop device of its backing file or device, a file system the
 * whole of its device, and a file, whose place in its file system is not
 * known, the whole of that file system's device.  The card is followed
 * down through loop devices and partitions, the folder through these and
 * through file systems too, as sysfs and mountinfo show them; the folder
 * is on the card where a range of one chain overlaps a range of the
 * other in the same file or device.  Where a look-up fails, the guard
 * can't tell, and says so: the log is written only where it has shown
 * that the folder is not on the card.
 */

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage.h"

/*
 * How many devices, files and mounts a chain may pass: more than any
 * layout a person builds, as file systems in images six deep pass eleven.
 */
constexpr int STEPS = 32;

/* A range's end where it goes to the end of what holds it. */
constexpr uint64_t END = UINT64_MAX;

/* A sysfs sector, whatever the device's own. */
constexpr uint64_t SECTOR = 512;

constexpr int DECIMAL = 10;

/* Room for what the small files of sysfs hold, and for their names. */
constexpr size_t VALUE_SIZE = 32;
constexpr size_t NAME_SIZE = 64;

/* Room for a loop device's backing file, with " (deleted)" and a newline. */
constexpr size_t BACKING_SIZE = PATH_MAX + 16;

/* Network file systems, which store nothing here. */
constexpr uint32_t CIFS_MAGIC = 0xFF534D42;
constexpr uint32_t SMB2_MAGIC = 0xFE534D42;

enum kind { IN_DEVICE, IN_FILE, A_MOUNT };

/*
 * Bytes start to end of a block device, or of a file by device and
 * inode; or a mount by its ID, which a chain passes but stores nothing.
 */
struct range {
	enum kind kind;
	dev_t dev;
	uint64_t ino; /* a file's inode, a mount's ID */
	uint64_t start, end;
};

struct chain {
	bool card_device;         /* the card is a block device */
	struct range card[STEPS]; /* the card's bytes, in what stores them */
	int card_ranges;
	struct range passed[STEPS]; /* what the folder's chain has passed */
	int steps;
	char *line; /* a line of mountinfo, and its room */
	size_t line_size;
};

static enum storage on_path(struct chain *chain, const char *path);
static enum storage on_members(struct chain *chain, int dir, const char *folder);

static uint64_t
add(uint64_t base, uint64_t more)
{
	return more > END - base ? END : base + more;
}

static bool
same_place(const struct range *one, const struct range *other)
{
	return one->kind == other->kind && one->dev == other->dev && one->ino == other->ino;
}

/*
 * Pass a step of the folder's chain; false where the chain ends there,
 * with stored its answer: ON_CARD where the step overlaps the card,
 * CANT_TELL past the last step, and NOT_ON_CARD where the chain has come
 * round to a step it passed before.
 */
static bool
pass(struct chain *chain, const struct range *step, enum storage *stored)
{
	for (int i = 0; i < chain->card_ranges; i++) {
		const struct range *card = &chain->card[i];
		if (same_place(card, step) && card->start < step->end && step->start < card->end) {
			*stored = ON_CARD;
			return false;
		}
	}
	for (int i = 0; i < chain->steps; i++) {
		const struct range *passed = &chain->passed[i];
		if (same_place(passed, step) && passed->start == step->start &&
		    passed->end == step->end) {
			return false;
		}
	}
	if (chain->steps == STEPS) {
		*stored = CANT_TELL;
		return false;
	}
	chain->passed[chain->steps++] = *step;
	return true;
}

/*
 * Read the sysfs file name, in the folder dir, into value: 1 when read,
 * its newline taken off; 0 when there is no such file; -1 when it can't
 * be read.
 */
static int
read_sysfs(int dir, const char *name, char *value, size_t size)
{
	int file = openat(dir, name, O_RDONLY | O_CLOEXEC);
	if (file < 0) {
		return errno == ENOENT ? 0 : -1;
	}
	ssize_t got = read(file, value, size - 1);
	(void)close(file);
	if (got <= 0) {
		return -1;
	}
	value[got] = '\0';
	value[strcspn(value, "\n")] = '\0';
	return 1;
}

/* The number that the sysfs file name holds. */
static bool
read_number(int dir, const char *name, uint64_t *number)
{
	char value[VALUE_SIZE];
	char *end = nullptr;
	if (read_sysfs(dir, name, value, sizeof(value)) != 1) {
		return false;
	}
	*number = strtoull(value, &end, DECIMAL);
	return end != value && *end == '\0';
}

/* The device number that the sysfs file name holds, as MAJOR:MINOR. */
static bool
read_device(int dir, const char *name, dev_t *dev)
{
	char value[VALUE_SIZE];
	char *end = nullptr;
	if (read_sysfs(dir, name, value, sizeof(value)) != 1) {
		return false;
	}
	unsigned long dev_major = strtoul(value, &end, DECIMAL);
	const char *minor_at = end + 1;
	if (end == value || *end != ':') {
		return false;
	}
	unsigned long dev_minor = strtoul(minor_at, &end, DECIMAL);
	*dev = makedev(dev_major, dev_minor);
	return end != minor_at && *end == '\0';
}

/* The sysfs folder of the block device dev, or -1. */
static int
open_sysfs(dev_t dev)
{
	char name[NAME_SIZE];
	(void)snprintf(name, sizeof(name), "/sys/dev/block/%u:%u", major(dev), minor(dev));
	return open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/*
 * The bytes that a stat shows: a block device's, or a file's.  Only a
 * regular file or a folder is stored in the file system that holds it;
 * any other node stores nothing.
 */
static struct range
bytes_of(const struct stat *file, uint64_t start, uint64_t end)
{
	if (S_ISBLK(file->st_mode)) {
		return {IN_DEVICE, file->st_rdev, 0, start, end};
	}
	return {IN_FILE, file->st_dev, file->st_ino, start, end};
}

enum holder { HELD_BY_NOTHING, HELD, HELD_UNKNOWN };

/*
 * Move bytes, a range of the block device whose sysfs folder is dir, to
 * the same bytes of what holds them: a partition's disk, or a loop
 * device's backing file or device, whose path is put in backing.  A
 * backing file deleted since, which can't be looked at by its name, or
 * that does not resolve, is not known.
 */
static enum holder
held_by(int dir, struct range *bytes, char *backing)
{
	uint64_t start = 0;
	uint64_t size = 0;
	struct stat file;
	int loop = read_sysfs(dir, "loop/backing_file", backing, BACKING_SIZE);
	char partition[VALUE_SIZE];
	int part = loop != 0 ? 0 : read_sysfs(dir, "partition", partition, sizeof(partition));
	if (loop < 0 || part < 0) {
		return HELD_UNKNOWN;
	}
	if (loop == 0 && part == 0) {
		return HELD_BY_NOTHING;
	}
	if (loop == 1) {
		const char *deleted = " (deleted)";
		size_t length = strlen(backing);
		/* A size limit of 0 is none. */
		if (!read_number(dir, "loop/offset", &start) ||
		    !read_number(dir, "loop/sizelimit", &size) ||
		    (length >= strlen(deleted) &&
		     strcmp(backing + length - strlen(deleted), deleted) == 0) ||
		    stat(backing, &file) != 0) {
			return HELD_UNKNOWN;
		}
		*bytes = bytes_of(&file, bytes->start, bytes->end);
	} else {
		/* A partition's folder lies in its disk's. */
		if (!read_number(dir, "start", &start) || !read_number(dir, "size", &size) ||
		    !read_device(dir, "../dev", &bytes->dev)) {
			return HELD_UNKNOWN;
		}
		start *= SECTOR;
		size *= SECTOR;
	}
	bytes->end = add(start, bytes->end < size || size == 0 ? bytes->end : size);
	bytes->start = add(start, bytes->start);
	return HELD;
}

/*
 * The card's bytes, as ranges of what stores them: a card file is its
 * own bytes, and a card device is followed down through loop devices and
 * partitions.  False where they can't be found.
 */
static bool
follow_card(struct chain *chain, const struct stat *card)
{
	struct range bytes = bytes_of(card, 0, END);
	enum holder held = HELD;
	chain->card[chain->card_ranges++] = bytes;
	while (bytes.kind == IN_DEVICE && held == HELD) {
		char backing[BACKING_SIZE];
		int dir = open_sysfs(bytes.dev);
		held = dir < 0 || chain->card_ranges == STEPS ? HELD_UNKNOWN
		                                              : held_by(dir, &bytes, backing);
		if (dir >= 0) {
			(void)close(dir);
		}
		if (held == HELD) {
			chain->card[chain->card_ranges++] = bytes;
		}
	}
	return held != HELD_UNKNOWN;
}

/*
 * Bytes of a block device, or of a file at path, which is followed to
 * the file system that holds it where it is a regular file or a folder.
 */
static enum storage
on_bytes(struct chain *chain, const struct range *bytes, const char *path)
{
	enum storage stored = NOT_ON_CARD;
	if (!pass(chain, bytes, &stored)) {
		return stored;
	}
	if (bytes->kind == IN_FILE) {
		return path == nullptr ? NOT_ON_CARD : on_path(chain, path);
	}
	int dir = open_sysfs(bytes->dev);
	if (dir < 0) {
		return CANT_TELL;
	}
	char backing[BACKING_SIZE];
	struct range held = *bytes;
	switch (held_by(dir, &held, backing)) {
	case HELD:
		stored = on_bytes(chain, &held, backing);
		break;
	case HELD_BY_NOTHING:
		stored = on_members(chain, dir, "slaves");
		break;
	case HELD_UNKNOWN:
		stored = CANT_TELL;
		break;
	}
	(void)close(dir);
	return stored;
}

/*
 * The devices listed in the sysfs folder dir/folder, each whole: what a
 * device-mapper or md device is built on, or a btrfs's devices.
 */
static enum storage
on_members(struct chain *chain, int dir, const char *folder)
{
	int list = openat(dir, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *members = list < 0 ? nullptr : fdopendir(list);
	if (members == nullptr) {
		if (list >= 0) {
			(void)close(list);
		}
		return CANT_TELL;
	}
	enum storage stored = NOT_ON_CARD;
	for (struct dirent *member = nullptr;
	     stored != ON_CARD && (member = readdir(members)) != nullptr;) {
		char name[NAME_MAX + sizeof("/dev")];
		struct range whole = {IN_DEVICE, 0, 0, 0, END};
		if (member->d_name[0] == '.') {
			continue;
		}
		(void)snprintf(name, sizeof(name), "%s/dev", member->d_name);
		enum storage member_stored = read_device(list, name, &whole.dev)
		                                 ? on_bytes(chain, &whole, nullptr)
		                                 : CANT_TELL;
		stored = member_stored > stored ? member_stored : stored;
	}
	(void)closedir(members);
	return stored;
}

/* Every device of the btrfs that holds path, as the kernel lists them. */
static enum storage
on_btrfs(struct chain *chain, const char *path)
{
	struct btrfs_ioctl_fs_info_args info = {};
	int file = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	bool known = file >= 0 && ioctl(file, BTRFS_IOC_FS_INFO, &info) == 0;
	if (file >= 0) {
		(void)close(file);
	}
	if (!known) {
		return CANT_TELL;
	}
	/* The file system's UUID, as sysfs names its folder. */
	char name[NAME_SIZE];
	const unsigned char *uuid = info.fsid;
	// NOLINTBEGIN(readability-magic-numbers)
	(void)snprintf(name, sizeof(name),
	               "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-"
	               "%02x%02x%02x%02x%02x%02x",
	               uuid[0], uuid[1], uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7],
	               uuid[8], uuid[9], uuid[10], uuid[11], uuid[12], uuid[13], uuid[14],
	               uuid[15]);
	// NOLINTEND(readability-magic-numbers)
	int dir = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0) {
		return CANT_TELL;
	}
	enum storage stored = on_members(chain, dir, "devices");
	(void)close(dir);
	return stored;
}

/*
 * Undo, in place, mountinfo's escapes of a space, a tab, a newline and a
 * backslash as \ooo.
 */
static void
unescape(char *path)
{
	constexpr int OCTAL = 8;
	char *out = path;
	for (const char *from = path; *from != '\0'; out++) {
		if (from[0] == '\\' && from[1] >= '0' && from[1] <= '7' && from[2] >= '0' &&
		    from[2] <= '7' && from[3] >= '0' && from[3] <= '7') {
			*out = static_cast<char>(
			    ((from[1] - '0') * OCTAL + (from[2] - '0')) * OCTAL + (from[3] - '0'));
			from += strlen("\\ooo");
		} else {
			*out = *from++;
		}
	}
	*out = '\0';
}

/* Undo, in place, an overlay's own escapes of a comma or a backslash as \c. */
static void
unescape_overlay(char *path)
{
	char *out = path;
	for (const char *from = path; *from != '\0'; out++) {
		if (from[0] == '\\' && from[1] != '\0') {
			from++;
		}
		*out = *from++;
	}
	*out = '\0';
}

/*
 * Read a line of /proc/self/mountinfo in place: its mount's ID, its file
 * system's type and source, and an overlay's upper layer, with their
 * escapes undone.  The fields up to " - " are the mount's, those after it
 * the file system's:
 *
 *	36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
 */
bool
read_mount_line(char *line, struct mount_line *mount)
{
	char *end = nullptr;
	mount->id = strtoull(line, &end, DECIMAL);
	char *dash = strstr(line, " - ");
	if (end == line || *end != ' ' || dash == nullptr) {
		return false;
	}
	mount->type = dash + strlen(" - ");
	mount->source = strchr(mount->type, ' ');
	char *options = mount->source == nullptr ? nullptr : strchr(mount->source + 1, ' ');
	if (options == nullptr) {
		return false;
	}
	*mount->source++ = '\0';
	*options++ = '\0';
	options[strcspn(options, "\n")] = '\0';
	unescape(mount->source);
	/* Commas within an option are escaped; a bare one ends it. */
	mount->upper = nullptr;
	for (char *option = options; option != nullptr && mount->upper == nullptr;) {
		char *next = strchr(option, ',');
		if (next != nullptr) {
			*next++ = '\0';
		}
		if (strncmp(option, "upperdir=", strlen("upperdir=")) == 0) {
			mount->upper = option + strlen("upperdir=");
			unescape(mount->upper);
			unescape_overlay(mount->upper);
		}
		option = next;
	}
	return true;
}

/*
 * A path that a mount names, its source or its upper layer.  One that is
 * not absolute, as a FUSE program's relative image or a ZFS dataset, or
 * that names nothing in this mount namespace, as a container's upper
 * layer on the host, can't be followed: it can't hold a card file's own
 * bytes, but it may be on a card device.
 */
static enum storage
on_named(struct chain *chain, const char *path)
{
	struct stat file;
	if (path[0] == '/' && stat(path, &file) == 0) {
		struct range bytes = bytes_of(&file, 0, END);
		bool stores = S_ISREG(file.st_mode) || S_ISDIR(file.st_mode);
		return on_bytes(chain, &bytes, stores ? path : nullptr);
	}
	if (path[0] == '/' && errno != ENOENT) {
		return CANT_TELL;
	}
	return chain->card_device ? CANT_TELL : NOT_ON_CARD;
}

/*
 * The mount whose ID is mount_id, as mountinfo shows it: an overlay in
 * its upper layer, where it writes; any other in what its source names.
 * A line that is not this mount costs no more than reading it.
 */
static enum storage
on_mount(struct chain *chain, uint64_t mount_id)
{
	FILE *mounts = fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr) {
		return CANT_TELL;
	}
	struct mount_line mount = {};
	bool found = false;
	while (!found && getline(&chain->line, &chain->line_size, mounts) > 0) {
		found = strtoull(chain->line, nullptr, DECIMAL) == mount_id &&
		        read_mount_line(chain->line, &mount);
	}
	bool read = ferror(mounts) == 0;
	(void)fclose(mounts);
	if (!found || !read) {
		return CANT_TELL;
	}
	if (strcmp(mount.type, "overlay") == 0) {
		/* Without an upper layer, nothing is written. */
		return mount.upper == nullptr ? NOT_ON_CARD : on_named(chain, mount.upper);
	}
	return on_named(chain, mount.source);
}

/*
 * The file system that holds path: one with a device of its own from
 * that device; btrfs from every device it lists; tmpfs, ramfs and network
 * file systems are stored on nothing here; any other from what its mount
 * names.
 */
static enum storage
on_path(struct chain *chain, const char *path)
{
	struct statx file;
	struct statfs system;
	if (statx(AT_FDCWD, path, 0, STATX_MNT_ID, &file) != 0) {
		return CANT_TELL;
	}
	if (file.stx_dev_major != 0) {
		struct range whole = {IN_DEVICE, makedev(file.stx_dev_major, file.stx_dev_minor), 0,
		                      0, END};
		return on_bytes(chain, &whole, nullptr);
	}
	struct range mount = {A_MOUNT, 0, file.stx_mnt_id, 0, END};
	enum storage stored = NOT_ON_CARD;
	if (!pass(chain, &mount, &stored)) {
		return stored;
	}
	if (statfs(path, &system) != 0) {
		return CANT_TELL;
	}
	switch (static_cast<uint32_t>(system.f_type)) {
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
	case NFS_SUPER_MAGIC:
	case CIFS_MAGIC:
	case SMB2_MAGIC:
		return NOT_ON_CARD;
	case BTRFS_SUPER_MAGIC:
		return on_btrfs(chain, path);
	default:
		return on_mount(chain, file.stx_mnt_id);
	}
}

/* Whether the working directory's file system is stored on the card. */
enum storage
stored_on_card(const struct stat *card)
{
	struct chain chain = {};
	chain.card_device = S_ISBLK(card->st_mode);
	enum storage stored = follow_card(&chain, card) ? on_path(&chain, ".") : CANT_TELL;
	free(chain.line);
	return stored;
}
