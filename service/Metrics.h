// The metrics file for the textfile collector of Prometheus' node exporter:
// the last reading and the exchanges counted by transaction and outcome, in
// the Prometheus text format, replaced whole (a temporary file, then
// rename()) so that a scrape never reads half of it.
#ifndef KELMOR_METRICS_H
#define KELMOR_METRICS_H

#include <climits>
#include <cstddef>
#include <cstdint>

#include "Service.h"

// The file's name in its folder, and the name its new text is written under
// before it takes the file's place.
constexpr char METRICS_FILE[] = "kelmor-poll.prom";
constexpr char METRICS_TEMP_FILE[] = "kelmor-poll.prom.tmp";
// Holds the whole text.
constexpr size_t METRICS_TEXT_SIZE = 2048;

struct METRICS_Figures {
  bool has_reading;
  float celsius;
  uint8_t addr;
  // When the reading was taken, milliseconds since the Unix epoch.
  int64_t reading_ms;
  uint64_t exchanges[SERVICE_TRANSACTIONS][SERVICE_OUTCOMES];
};

// The two files' paths in one folder.
struct METRICS_Paths {
  char file[PATH_MAX];
  char temp[PATH_MAX];
};

// Writes the text into out (METRICS_TEXT_SIZE bytes); returns its length.
size_t METRICS_text(const METRICS_Figures *figures, char *out);
// Fills paths for the folder named by the first len characters of dir;
// false when they do not fit.
bool METRICS_paths(const char *dir, size_t len, METRICS_Paths *paths);
// Replaces the file with the text, readable by all, through a temporary
// file made anew; 0 on success, otherwise -1 with errno set and neither
// file left.
int METRICS_publish(const METRICS_Paths *paths, const char *text, size_t len);
// Removes the file and the temporary file. Async-signal-safe.
void METRICS_remove(const METRICS_Paths *paths);

#endif
