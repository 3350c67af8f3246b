// SPDX-License-Identifier: ISC
/*
 * The operations that JPEG images are carved out of a card with: a block
 * signature test, and numbered image files, created, or reopened to
 * append a block.  The tool calls none of them; carvers link against
 * them in the library built from this file alone.
 */

#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "tarnvel_notes.h"

/* Images of 2 GiB and more are written on 32-bit systems too. */
static_assert(sizeof(off_t) == sizeof(int64_t), "build with -D_FILE_OFFSET_BITS=64");

/* The unit's own name for a string; in the header it would clash with std::string. */
typedef char *string;

/* Room for "-2147483648,jpg" and its terminator: the name of any int. */
constexpr size_t IMAGE_NAME_SIZE = 16;

/*
 * Every block passes: no signature is looked for.  The block stays
 * non-const, since carvers link against this exact type.
 */
int
check_signature(BYTE *ptr) // NOLINT(readability-non-const-parameter)
{
	(void)ptr;
	return 1;
}

/*
 * Open the image file at image_name for writing, with flags, only where
 * it is a regular file with no other name: a carver run in an evidence
 * folder must not write through the folder's links, symbolic or hard,
 * nor into its named pipes and devices, nor wait for a pipe's reader.
 * Refused, the file that the name leads to is left as it was.
 */
static int
open_image(const char *image_name, int flags)
{
	int image =
	    open(image_name, flags | O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, DEFFILEMODE);
	struct stat file;
	if (image >= 0 &&
	    (fstat(image, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 1)) {
		(void)close(image);
		return -1;
	}
	return image;
}

/*
 * Create, or truncate, the file of image img_number.  The stream
 * returned, null when the file can't be created, is the caller's.
 */
FILE *
make_jpg(int img_number)
{
	char name[IMAGE_NAME_SIZE];
	string image_name = name;
	(void)snprintf(image_name, sizeof(name), "%d,jpg", img_number);

	/* A file made new here can be no link, and needs no look. */
	FILE *img = fopen(image_name, "wx");
	if (img == nullptr && errno == EEXIST) {
		int image = open_image(image_name, 0);
		if (image >= 0 && ftruncate(image, 0) == 0) {
			img = fdopen(image, "w");
		}
		if (image >= 0 && img == nullptr) {
			(void)close(image);
		}
	}
	(void)printf("Make jpg number %i: %s \n", img_number, image_name);
	if (img == nullptr) {
		/* Keep the progress line ahead when both streams share a file. */
		(void)fflush(stdout);
		(void)fprintf(stderr, "Could not create %s.\n", image_name);
	}
	return img;
}

/* Append one 512-byte block to the file of image img_number. */
void
append_jpg(int img_number, BYTE *this_chunk)
{
	char name[IMAGE_NAME_SIZE];
	string image_name = name;
	(void)snprintf(image_name, sizeof(name), "%d,jpg", img_number);

	(void)printf("Append to jpg number: %i \n", img_number);
	int img = open_image(image_name, O_CREAT | O_APPEND);
	if (img < 0) {
		(void)fflush(stdout);
		(void)fprintf(stderr, "Could not open %s.\n", image_name);
		return;
	}
	/* One block, in one write: a stream would only copy it first. */
	bool written = this_chunk == nullptr ||
	               write(img, this_chunk, TARNVEL_BLOCK_SIZE) == TARNVEL_BLOCK_SIZE;
	if (close(img) != 0 || !written) {
		(void)fflush(stdout);
		(void)fprintf(stderr, "Could not write %s.\n", image_name);
	}
}
