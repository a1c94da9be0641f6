// The product locale: service id and locale id from the configuration asset
// "zvgame.cfg" (strCatProductLocale, declared in zvbaseheader.h, loads it).
#ifndef ZV_SIGNLIB_PRODUCT_LOCALE_H
#define ZV_SIGNLIB_PRODUCT_LOCALE_H

// Room for the product locale: 8 characters of service id, 2 of locale id,
// the terminator, and the slack of the historic buffer.
#define PRODUCT_LOCALE_SIZE 20

// Parses the asset text and writes the service id followed by the locale id,
// NUL-terminated, into `out`. The text is split into lines at "\n" (empty
// lines skipped, so "\r" of CR-LF files stays in the line); a line that
// contains "serviceId" gives the service id from its 11th character on (at
// most 8), otherwise one that contains "localeId" gives the locale id from
// its 10th character on (at most 2); a line that ends before that character
// gives an empty value; the last line of a key counts; other lines are
// ignored. `text` is modified (cut into lines).
void product_locale_parse(char* text, char out[PRODUCT_LOCALE_SIZE]);

#endif
