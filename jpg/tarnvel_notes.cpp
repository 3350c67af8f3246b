// SPDX-License-Identifier: ISC
/*
 * tarnvel_notes - note the first byte of a raw card image
 *
 * Started in a folder that holds "card.raw", a card image taken as
 * blocks of 512 bytes, it reads the first block and writes the value
 * of its first byte to the log "tarnvel_log.txt".  The carving
 * operations, in carving.cpp, are part of the program too; the tool
 * calls none of them.
 */

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>

#include "storage.h"
#include "tarnvel_notes.h"

/* Cards of 2 GiB and more open on 32-bit systems too. */
static_assert(sizeof(off_t) == sizeof(int64_t), "build with -D_FILE_OFFSET_BITS=64");

/*
 * Say that there is no card, on standard output as scripts expect; when
 * that can't be written, say so on standard error rather than nowhere.
 */
static int
no_card()
{
	if (printf("Could not open card.raw.\n") < 0 || fflush(stdout) != 0) {
		(void)fprintf(stderr, "Could not write standard output.\n");
	}
	return 2;
}

/*
 * The log is the card when both are one file, or, for a card that is a
 * device, two nodes of that one device.
 */
static bool
same_file(const struct stat *card, const struct stat *log)
{
	if (card->st_dev == log->st_dev && card->st_ino == log->st_ino) {
		return true;
	}
	bool block = S_ISBLK(card->st_mode) && S_ISBLK(log->st_mode);
	bool character = S_ISCHR(card->st_mode) && S_ISCHR(log->st_mode);
	return (block || character) && card->st_rdev == log->st_rdev;
}

/*
 * Say why the log was not written.  The new file, when there is one, is
 * removed: the old log stays whole.
 */
static int
no_log(char *new_log, const char *line)
{
	if (new_log != nullptr) {
		(void)unlink(new_log);
	}
	(void)fputs(line, stderr);
	return 1;
}

/*
 * Create the new log under a hidden name of its own, as the shell's >
 * creates a file: mode 0666, which the kernel narrows by the umask or
 * the folder's default ACL, and no chmod, which FAT and many mounts
 * refuse.  A name already taken, by anything, is passed over.
 */
static int
new_file(char *name, size_t size)
{
	constexpr int TRIES = 100;
	for (int tries = 0; tries < TRIES; tries++) {
		(void)snprintf(name, size, ".tarnvel_log.txt.%ld.%d", static_cast<long>(getpid()),
		               tries);
		int new_fd =
		    open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
		         DEFFILEMODE);
		if (new_fd >= 0 || errno != EEXIST) {
			return new_fd;
		}
	}
	return -1;
}

int
main(int argc, char *argv[])
{
	/* No options: every name the program uses is fixed. */
	(void)argc;
	(void)argv;
	/*
	 * A write into a pipe whose reader has gone, or past the file size
	 * limit, then fails and is reported, rather than ending the tool
	 * without a word.
	 */
	(void)signal(SIGPIPE, SIG_IGN);
	(void)signal(SIGXFSZ, SIG_IGN);

	FILE *inptr = fopen("card.raw", "r");
	if (inptr == nullptr) {
		return no_card();
	}

	/*
	 * Zeroed, so an empty card logs 0 rather than stack garbage; the
	 * C library leaves the bytes of a short card's partial block here.
	 */
	BYTE buffer[TARNVEL_BLOCK_SIZE] = {0};
	/*
	 * No read-ahead: a card that is a pipe or a device keeps every byte
	 * past the first block for whoever reads it next.  setvbuf fails
	 * only for a bad mode.
	 */
	(void)setvbuf(inptr, nullptr, _IONBF, 0);
	/* A short card is no failure; only an error on the stream is. */
	if (fread(buffer, TARNVEL_BLOCK_SIZE, 1, inptr) != 1 && ferror(inptr) != 0) {
		/* A directory, or an I/O error: there is no card to read. */
		(void)fclose(inptr);
		return no_card();
	}

	/*
	 * The card is only ever read, and the log is a new file renamed over
	 * its name, so whatever stood there, a link to another case's card
	 * included, is replaced and never written through.  Still refused:
	 * a name that is the card as opened, which the rename would take
	 * away, and a folder whose file system is stored on the card, where
	 * the new file would be written onto the card, or can't be shown
	 * not to be.
	 */
	struct stat card;
	bool known = fstat(fileno(inptr), &card) == 0;
	(void)fclose(inptr);
	if (!known) {
		return no_log(nullptr, "Could not write tarnvel_log.txt.\n");
	}
	/*
	 * A name that can't be looked at might be the card, and is left be;
	 * no name, or a link that leads nowhere, is replaced.
	 */
	struct stat log;
	if (stat("tarnvel_log.txt", &log) == 0) {
		if (same_file(&card, &log)) {
			return no_log(nullptr,
			              "Could not write tarnvel_log.txt: it is card.raw.\n");
		}
	} else if (errno != ENOENT && errno != ELOOP) {
		return no_log(nullptr, "Could not write tarnvel_log.txt.\n");
	}
	switch (stored_on_card(&card)) {
	case ON_CARD:
		return no_log(nullptr, "Could not write tarnvel_log.txt: it is on card.raw.\n");
	case CANT_TELL:
		return no_log(nullptr, "Could not write tarnvel_log.txt: can't tell whether it is "
		                       "on card.raw.\n");
	case NOT_ON_CARD:
		break;
	}

	/* Room for the hidden name, whatever the process ID. */
	constexpr size_t NEW_LOG_SIZE = 48;
	char new_log[NEW_LOG_SIZE];
	int log_fd = new_file(new_log, sizeof(new_log));
	if (log_fd < 0) {
		return no_log(nullptr, "Could not create tarnvel_log.txt.\n");
	}
	FILE *outptr = fdopen(log_fd, "w");
	if (outptr == nullptr) {
		(void)close(log_fd);
		return no_log(new_log, "Could not write tarnvel_log.txt.\n");
	}
	/*
	 * On the disk before it replaces the old log, so that after a crash
	 * the name holds one whole log or the other, never an empty file.
	 */
	bool written = fprintf(outptr, "Buffer has: %i\n", buffer[0]) >= 0 && fflush(outptr) == 0 &&
	               fsync(log_fd) == 0;
	if (fclose(outptr) != 0 || !written) {
		return no_log(new_log, "Could not write tarnvel_log.txt.\n");
	}
	if (rename(new_log, "tarnvel_log.txt") != 0) {
		return no_log(new_log, "Could not create tarnvel_log.txt.\n");
	}
	return 0;
}
