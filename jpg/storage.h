// SPDX-License-Identifier: ISC
/*
 * Whether the working directory's file system is stored on the card.
 * The tool's own header; it is not installed.
 */
#ifndef TARNVEL_STORAGE_H
#define TARNVEL_STORAGE_H

#include <sys/stat.h>

#include <cstdint>

/* What the guard has shown, the worst last. */
enum storage { NOT_ON_CARD, CANT_TELL, ON_CARD };

/* A line of /proc/self/mountinfo, read in place. */
struct mount_line {
	uint64_t id;
	char *type;
	char *source;
	char *upper; /* an overlay's upper layer, or null */
};

enum storage stored_on_card(const struct stat *card);
bool read_mount_line(char *line, struct mount_line *mount);

#endif
