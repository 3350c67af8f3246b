/* SPDX-License-Identifier: ISC */
/*
 * The floor for one run of tarnvel_notes: the tool's system calls, those
 * of its failure paths too, in plain C, with nothing else.  bench/run
 * builds it as the tool is built.
 */
#define _GNU_SOURCE /* statx */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

/* Removes the half-written log, when there is one, before printing the message. Every caller
   returns this 1 as the exit status. */
static int
fail(const char *new_log, const char *line)
{
	if (new_log != NULL)
		unlink(new_log);
	fputs(line, stderr);
	return 1;
}

static int
same(const struct stat *a, const struct stat *b)
{
	/* Two stats are the same file when device and inode match. Two block devices, or two character
	   devices, with the same device number also count, so another node for the card's device is
	   still the card. */
	return (a->st_dev == b->st_dev && a->st_ino == b->st_ino) ||
	       (S_ISBLK(a->st_mode) && S_ISBLK(b->st_mode) && a->st_rdev == b->st_rdev) ||
	       (S_ISCHR(a->st_mode) && S_ISCHR(b->st_mode) && a->st_rdev == b->st_rdev);
}

/* The chain from the folder to what stores it, as the tool follows it. */
#define STEPS 32
/* An end of END means the range runs to the end of what holds it. add() saturates at END so such a
   range stays open after an offset is added. */
#define END UINT64_MAX
/* The values rise with how much they settle. on_members keeps the largest answer of its members,
   so ON outranks CANT, and CANT outranks NOT_ON. */
enum { NOT_ON, CANT, ON };
/* kind is 0 for bytes of a block device, known by dev. It is 1 for bytes of a file, known by dev
   and ino. It is 2 for a mount, whose ID is kept in ino. */
struct range {
	int kind;
	dev_t dev;
	uint64_t ino, start, end;
};
/* card holds the card's bytes at each level below it, with cards of them in use. passed holds the
   folder's steps, with steps in use. line and size are getline's buffer, freed in stored_on_card. */
struct chain {
	int card_device, cards, steps;
	struct range card[STEPS], passed[STEPS];
	char *line;
	size_t size;
};

static int on_path(struct chain *c, const char *path);
static int on_members(struct chain *c, int dir, const char *folder);

static uint64_t
add(uint64_t a, uint64_t b)
{
	/* Saturates instead of wrapping: 10 + END gives END, not 9. */
	return b > END - a ? END : a + b;
}

static int
pass(struct chain *c, const struct range *r, int *stored)
{
	/* The same kind, device and inode, with overlapping bytes, settles ON. For example, card
	   [1048576, END) and step [0, 2097152) overlap. */
	for (int i = 0; i < c->cards; i++) {
		const struct range *k = &c->card[i];
		if (k->kind == r->kind && k->dev == r->dev && k->ino == r->ino &&
		    k->start < r->end && r->start < k->end)
			return *stored = ON, 0;
	}
	/* A step already passed with the same bounds ends this branch with stored left NOT_ON, so a
	   chain that loops still stops. */
	for (int i = 0; i < c->steps; i++) {
		const struct range *p = &c->passed[i];
		if (p->kind == r->kind && p->dev == r->dev && p->ino == r->ino &&
		    p->start == r->start && p->end == r->end)
			return 0;
	}
	/* A chain longer than STEPS is given up as CANT. */
	if (c->steps == STEPS)
		return *stored = CANT, 0;
	c->passed[c->steps++] = *r;
	return 1;
}

static int
read_sysfs(int dir, const char *name, char *value, size_t size)
{
	int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno == ENOENT ? 0 : -1;
	/* Reads at most size - 1 bytes so the terminator fits. An empty file counts as unreadable. */
	ssize_t got = read(fd, value, size - 1);
	close(fd);
	if (got <= 0)
		return -1;
	value[got] = '\0';
	value[strcspn(value, "\n")] = '\0';
	return 1;
}

static int
read_number(int dir, const char *name, uint64_t *n)
{
	char v[32], *end = NULL;
	if (read_sysfs(dir, name, v, sizeof(v)) != 1)
		return 0;
	*n = strtoull(v, &end, 10);
	/* True only when every character was a digit, so "12x" and "" fail. */
	return end != v && *end == '\0';
}

static int
read_dev(int dir, const char *name, dev_t *dev)
{
	char v[32], *end = NULL;
	if (read_sysfs(dir, name, v, sizeof(v)) != 1)
		return 0;
	unsigned long a = strtoul(v, &end, 10);
	const char *m = end + 1;
	if (end == v || *end != ':')
		return 0;
	unsigned long b = strtoul(m, &end, 10);
	*dev = makedev(a, b);
	/* Both halves must parse: "8:16" gives makedev(8, 16). */
	return end != m && *end == '\0';
}

static int
open_sysfs(dev_t dev)
{
	char name[64];
	snprintf(name, sizeof(name), "/sys/dev/block/%u:%u", major(dev), minor(dev));
	return open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static struct range
bytes_of(const struct stat *st, uint64_t start, uint64_t end)
{
	/* A block device becomes kind 0 by its own device number st_rdev, with inode 0. Anything else
	   is kind 1, by the device and inode that hold it. */
	struct range r = {1, st->st_dev, st->st_ino, start, end};
	if (S_ISBLK(st->st_mode))
		r = (struct range){0, st->st_rdev, 0, start, end};
	return r;
}

/* 0: held by nothing, 1: held, 2: unknown */
static int
held_by(int dir, struct range *r, char *backing)
{
	uint64_t start = 0, size = 0;
	struct stat st;
	char part[32];
	/* The partition file is only read when there is no backing file. Neither file means a device
	   held by nothing (0). Any read error gives 2. */
	int loop = read_sysfs(dir, "loop/backing_file", backing, PATH_MAX + 16);
	int p = loop != 0 ? 0 : read_sysfs(dir, "partition", part, sizeof(part));
	if (loop < 0 || p < 0)
		return 2;
	if (loop == 0 && p == 0)
		return 0;
	if (loop == 1) {
		size_t n = strlen(backing);
		/* A sizelimit of 0 means no limit. A backing name ending " (deleted)" can't be reached by
		   that name, so the holder is unknown. */
		if (!read_number(dir, "loop/offset", &start) ||
		    !read_number(dir, "loop/sizelimit", &size) ||
		    (n >= 10 && strcmp(backing + n - 10, " (deleted)") == 0) ||
		    stat(backing, &st) != 0)
			return 2;
		*r = bytes_of(&st, r->start, r->end);
	} else {
		/* A partition's sysfs folder lies inside its disk's, so ../dev names the disk. start and
		   size are in 512-byte sectors. */
		if (!read_number(dir, "start", &start) || !read_number(dir, "size", &size) ||
		    !read_dev(dir, "../dev", &r->dev))
			return 2;
		start *= 512;
		size *= 512;
	}
	/* Clips the end to the holder's size, then shifts both ends by the offset. For example, a
	   partition at 2048 sectors with 4096 sectors turns [0, END) into [1048576, 3145728). */
	r->end = add(start, r->end < size || size == 0 ? r->end : size);
	r->start = add(start, r->start);
	return 1;
}

static int
follow_card(struct chain *c, const struct stat *card)
{
	struct range r = bytes_of(card, 0, END);
	int held = 1;
	c->card[c->cards++] = r;
	while (r.kind == 0 && held == 1) {
		char backing[PATH_MAX + 16];
		int dir = open_sysfs(r.dev);
		/* A full card array, or a device with no sysfs folder, stops the walk as unknown. */
		held = dir < 0 || c->cards == STEPS ? 2 : held_by(dir, &r, backing);
		if (dir >= 0)
			close(dir);
		if (held == 1)
			c->card[c->cards++] = r;
	}
	/* Ending at a file, or at a device held by nothing, is success. Only an unknown holder fails. */
	return held != 2;
}

static int
on_bytes(struct chain *c, const struct range *r, const char *path)
{
	int stored = NOT_ON;
	if (!pass(c, r, &stored))
		return stored;
	/* A file's bytes lead to its own file system only when a path is known. A device found by
	   number alone has none, so it stops here. */
	if (r->kind == 1)
		return path == NULL ? NOT_ON : on_path(c, path);
	int dir = open_sysfs(r->dev);
	if (dir < 0)
		return CANT;
	char backing[PATH_MAX + 16];
	struct range held = *r;
	/* A held device is followed into its holder, using the backing path. A device held by nothing
	   may be built on others, which it lists in slaves. */
	switch (held_by(dir, &held, backing)) {
	case 1:
		stored = on_bytes(c, &held, backing);
		break;
	case 0:
		stored = on_members(c, dir, "slaves");
		break;
	default:
		stored = CANT;
		break;
	}
	close(dir);
	return stored;
}

static int
on_members(struct chain *c, int dir, const char *folder)
{
	int list = openat(dir, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	DIR *d = list < 0 ? NULL : fdopendir(list);
	if (d == NULL) {
		if (list >= 0)
			close(list);
		return CANT;
	}
	int stored = NOT_ON;
	/* Stops at the first ON. Dot entries are skipped, and a member whose dev can't be read counts
	   as CANT. */
	for (struct dirent *e; stored != ON && (e = readdir(d)) != NULL;) {
		char name[NAME_MAX + 8];
		struct range w = {0, 0, 0, 0, END};
		if (e->d_name[0] == '.')
			continue;
		snprintf(name, sizeof(name), "%s/dev", e->d_name);
		int s = read_dev(list, name, &w.dev) ? on_bytes(c, &w, NULL) : CANT;
		stored = s > stored ? s : stored;
	}
	closedir(d);
	return stored;
}

static int
on_btrfs(struct chain *c, const char *path)
{
	struct btrfs_ioctl_fs_info_args info = {0};
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	/* The ioctl gives the file system's fsid, and sysfs names the btrfs folder after it in UUID
	   form. */
	int known = fd >= 0 && ioctl(fd, BTRFS_IOC_FS_INFO, &info) == 0;
	if (fd >= 0)
		close(fd);
	if (!known)
		return CANT;
	const unsigned char *u = info.fsid;
	char name[64];
	snprintf(
	    name, sizeof(name),
	    "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
	    u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
	    u[14], u[15]);
	int dir = open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return CANT;
	int stored = on_members(c, dir, "devices");
	close(dir);
	return stored;
}

static void
unescape(char *p)
{
	char *o = p;
	for (const char *i = p; *i != '\0'; o++) {
		/* mountinfo writes awkward characters as a backslash and three octal digits, so "\040"
		   becomes a space. Any other backslash is copied as it is. */
		if (i[0] == '\\' && i[1] >= '0' && i[1] <= '7' && i[2] >= '0' && i[2] <= '7' &&
		    i[3] >= '0' && i[3] <= '7') {
			*o = (char)(((i[1] - '0') * 8 + (i[2] - '0')) * 8 + (i[3] - '0'));
			i += 4;
		} else {
			*o = *i++;
		}
	}
	*o = '\0';
}

static void
unescape_overlay(char *p)
{
	char *o = p;
	for (const char *i = p; *i != '\0'; o++) {
		/* A backslash is dropped and the character after it kept. A trailing backslash stays. */
		if (i[0] == '\\' && i[1] != '\0')
			i++;
		*o = *i++;
	}
	*o = '\0';
}

static int
on_named(struct chain *c, const char *path)
{
	struct stat st;
	/* Only a regular file or folder passes its path on, so that its own file system is then
	   examined. */
	if (path[0] == '/' && stat(path, &st) == 0) {
		struct range r = bytes_of(&st, 0, END);
		return on_bytes(c, &r, S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) ? path : NULL);
	}
	/* A stat failure other than a missing file can't be ruled out. */
	if (path[0] == '/' && errno != ENOENT)
		return CANT;
	/* A relative name, or one that isn't there, can't hold a card file's bytes. It could still lie
	   on a card device. */
	return c->card_device ? CANT : NOT_ON;
}

static int
on_mount(struct chain *c, uint64_t id)
{
	FILE *f = fopen("/proc/self/mountinfo", "re");
	char *type = NULL, *source = NULL, *options = NULL, *upper = NULL;
	int found = 0;
	if (f == NULL)
		return CANT;
	/* Each line starts with its mount ID. The fields after " - " are type, source and options. */
	while (!found && getline(&c->line, &c->size, f) > 0) {
		char *dash;
		if (strtoull(c->line, NULL, 10) != id || (dash = strstr(c->line, " - ")) == NULL)
			continue;
		type = dash + 3;
		source = strchr(type, ' ');
		options = source == NULL ? NULL : strchr(source + 1, ' ');
		found = options != NULL;
	}
	/* A read error may have hidden the wanted line, so it counts as CANT. */
	int read = ferror(f) == 0;
	fclose(f);
	if (!found || !read)
		return CANT;
	*source++ = '\0';
	*options++ = '\0';
	options[strcspn(options, "\n")] = '\0';
	unescape(source);
	/* Options are split at bare commas, and the search stops at the first upperdir=. */
	for (char *o = options, *next; o != NULL && upper == NULL; o = next) {
		if ((next = strchr(o, ',')) != NULL)
			*next++ = '\0';
		if (strncmp(o, "upperdir=", 9) == 0) {
			upper = o + 9;
			unescape(upper);
			unescape_overlay(upper);
		}
	}
	/* An overlay writes into its upper layer. With none, nothing is written. */
	if (strcmp(type, "overlay") == 0)
		return upper == NULL ? NOT_ON : on_named(c, upper);
	return on_named(c, source);
}

static int
on_path(struct chain *c, const char *path)
{
	struct statx st;
	struct statfs fs;
	if (statx(AT_FDCWD, path, 0, STATX_MNT_ID, &st) != 0)
		return CANT;
	/* A nonzero major number names a block device to follow. Major 0 names none, so the mount
	   itself is followed. */
	if (st.stx_dev_major != 0) {
		struct range w = {0, makedev(st.stx_dev_major, st.stx_dev_minor), 0, 0, END};
		return on_bytes(c, &w, NULL);
	}
	struct range m = {2, 0, st.stx_mnt_id, 0, END};
	int stored = NOT_ON;
	/* The mount becomes a step, so meeting it again ends the chain. */
	if (!pass(c, &m, &stored))
		return stored;
	if (statfs(path, &fs) != 0)
		return CANT;
	/* For these types the chain stops as NOT_ON. btrfs is followed through its listed devices, and
	   any other type through mountinfo. */
	switch ((uint32_t)fs.f_type) {
	case TMPFS_MAGIC:
	case RAMFS_MAGIC:
	case NFS_SUPER_MAGIC:
	case 0xFF534D42:
	case 0xFE534D42:
		return NOT_ON;
	case BTRFS_SUPER_MAGIC:
		return on_btrfs(c, path);
	default:
		return on_mount(c, st.stx_mnt_id);
	}
}

static int
stored_on_card(const struct stat *card)
{
	struct chain c = {0};
	c.card_device = S_ISBLK(card->st_mode);
	/* The card's chain must be known before the working directory "." is followed. */
	int stored = follow_card(&c, card) ? on_path(&c, ".") : CANT;
	free(c.line);
	return stored;
}

int
main(void)
{
	uint8_t buffer[512] = {0};
	struct stat card, log;
	char new_log[48];
	int fd = -1;

	/* Ignoring these signals turns a broken pipe or an oversized file into write errors instead of
	   killing the process. */
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	FILE *inptr = fopen("card.raw", "r");
	if (inptr == NULL) {
		if (printf("Could not open card.raw.\n") < 0 || fflush(stdout) != 0)
			fputs("Could not write standard output.\n", stderr);
		return 2;
	}
	setvbuf(inptr, NULL, _IONBF, 0);
	/* A short read at end of file leaves buffer zeroed. Only a read error exits with 2. */
	if (fread(buffer, 512, 1, inptr) != 1 && ferror(inptr))
		return fclose(inptr), 2;
	int known = fstat(fileno(inptr), &card) == 0;
	fclose(inptr);
	if (!known)
		return fail(NULL, "Could not write tarnvel_log.txt.\n");
	/* A symbolic link loop at the log's name is not refused, since the rename replaces the name
	   itself. */
	if (stat("tarnvel_log.txt", &log) == 0) {
		if (same(&card, &log))
			return fail(NULL, "Could not write tarnvel_log.txt: it is card.raw.\n");
	} else if (errno != ENOENT && errno != ELOOP) {
		return fail(NULL, "Could not write tarnvel_log.txt.\n");
	}
	/* The log is written only when the folder is shown not to be on the card. */
	switch (stored_on_card(&card)) {
	case ON:
		return fail(NULL, "Could not write tarnvel_log.txt: it is on card.raw.\n");
	case CANT:
		return fail(
		    NULL,
		    "Could not write tarnvel_log.txt: can't tell whether it is on card.raw.\n");
	}
	/* Makes a fresh name, .tarnvel_log.txt.PID.TRY, with O_EXCL. It retries only on EEXIST, at
	   most 100 times. */
	for (int tries = 0; fd < 0 && tries < 100; tries++) {
		snprintf(new_log, sizeof(new_log), ".tarnvel_log.txt.%ld.%d", (long)getpid(),
		         tries);
		fd = open(new_log, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
		          0666);
		if (fd < 0 && errno != EEXIST)
			break;
	}
	if (fd < 0)
		return fail(NULL, "Could not create tarnvel_log.txt.\n");
	FILE *outptr = fdopen(fd, "w");
	if (outptr == NULL)
		return close(fd), fail(new_log, "Could not write tarnvel_log.txt.\n");
	/* Flushing and fsync must succeed before the rename, so the final name never points at
	   unwritten data. */
	int written = fprintf(outptr, "Buffer has: %i\n", buffer[0]) >= 0 && fflush(outptr) == 0 &&
	              fsync(fd) == 0;
	if (fclose(outptr) != 0 || !written)
		return fail(new_log, "Could not write tarnvel_log.txt.\n");
	/* rename swaps the new file in under the log's name in one step, replacing any earlier log. */
	if (rename(new_log, "tarnvel_log.txt") != 0)
		return fail(new_log, "Could not create tarnvel_log.txt.\n");
	return 0;
}
