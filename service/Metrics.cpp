#include "Metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace {

constexpr int64_t MS_PER_S = 1000;
// The node exporter runs as another user: the file is readable by all,
// whatever the service's umask.
constexpr mode_t METRICS_MODE = 0644;

// Label values, as the Prometheus naming guide has them: lower case and
// underscores.
const char *const TRANSACTION_LABEL[SERVICE_TRANSACTIONS] = {
    "address_query", "temperature_read", "address_write"};
// Indexed by SERVICE_Outcome, so the order must follow that enum.
const char *const OUTCOME_LABEL[SERVICE_OUTCOMES] = {"valid", "bad_crc",
                                                     "no_answer", "mismatched"};

// The milliseconds need their zero padding: 1700000005042 ms prints as 1700000005.042, where a
// plain %lld would give .42.
constexpr char READING_TEXT[] =
    "# HELP kelmor_temperature_celsius Last valid temperature reading of the "
    "KELMOR probe.\n"
    "# TYPE kelmor_temperature_celsius gauge\n"
    "kelmor_temperature_celsius %.1f\n"
    "# HELP kelmor_probe_address Modbus unit address of the probe at its last "
    "valid reading.\n"
    "# TYPE kelmor_probe_address gauge\n"
    "kelmor_probe_address %d\n"
    "# HELP kelmor_reading_timestamp_seconds Time of the last valid reading, "
    "in seconds since the Unix epoch.\n"
    "# TYPE kelmor_reading_timestamp_seconds gauge\n"
    "kelmor_reading_timestamp_seconds %lld.%03lld\n";

constexpr char EXCHANGES_HEAD[] =
    "# HELP kelmor_exchanges_total Exchanges with the probe, by transaction "
    "and outcome.\n"
    "# TYPE kelmor_exchanges_total counter\n";

// Moves *at past what snprintf wrote, never past the text's end.
void METRICS_advance(size_t *at, int written) {
  if (written > 0) {
    *at += static_cast<size_t>(written);
  }
  // snprintf returns the length it wanted, not what fitted: at 2000 plus 100 gives 2100, cut back
  // to 2047. Later calls then have one byte left and write just the terminator.
  if (*at >= METRICS_TEXT_SIZE) {
    *at = METRICS_TEXT_SIZE - 1;
  }
}

bool METRICS_write_all(int fd, const char *text, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, text + done, len - done);
    // A signal that arrives before any byte is written is no failure, so the same write is tried
    // again.
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

size_t METRICS_text(const METRICS_Figures *figures, char *out) {
  size_t at = 0;
  out[0] = '\0';
  // Before the first reading the three gauges are left out, since a 0 would look like a measured
  // value.
  if (figures->has_reading) {
    METRICS_advance(
        &at, snprintf(out + at, METRICS_TEXT_SIZE - at, READING_TEXT,
                      static_cast<double>(figures->celsius), figures->addr,
                      static_cast<long long>(figures->reading_ms / MS_PER_S),
                      static_cast<long long>(figures->reading_ms % MS_PER_S)));
  }
  METRICS_advance(
      &at, snprintf(out + at, METRICS_TEXT_SIZE - at, "%s", EXCHANGES_HEAD));
  // Pairs still at zero are written too, so every series exists from the first file on.
  for (int t = 0; t < SERVICE_TRANSACTIONS; t++) {
    for (int o = 0; o < SERVICE_OUTCOMES; o++) {
      METRICS_advance(
          &at,
          snprintf(out + at, METRICS_TEXT_SIZE - at,
                   "kelmor_exchanges_total{transaction=\"%s\",outcome=\"%s\"} "
                   "%llu\n",
                   TRANSACTION_LABEL[t], OUTCOME_LABEL[o],
                   static_cast<unsigned long long>(figures->exchanges[t][o])));
    }
  }
  return at;
}

bool METRICS_paths(const char *dir, size_t len, METRICS_Paths *paths) {
  if (len > INT_MAX ||
      len + 1 + sizeof METRICS_TEMP_FILE > sizeof paths->temp) {
    return false;
  }
  const int dir_len = static_cast<int>(len);
  snprintf(paths->file, sizeof paths->file, "%.*s/%s", dir_len, dir,
           METRICS_FILE);
  snprintf(paths->temp, sizeof paths->temp, "%.*s/%s", dir_len, dir,
           METRICS_TEMP_FILE);
  return true;
}

// Whatever lies at the temporary name is taken away unopened (a FIFO would
// hold open() for ever, a hard link would have the file it shares
// overwritten) and the file is made anew, or not at all. When the text
// cannot be written (a full file system), the file it would have replaced
// goes too: figures that can no longer be kept current are not served as
// current.
int METRICS_publish(const METRICS_Paths *paths, const char *text, size_t len) {
  unlink(paths->temp);
  const int fd =
      open(paths->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
           METRICS_MODE);
  if (fd >= 0) {
    bool written =
        fchmod(fd, METRICS_MODE) == 0 && METRICS_write_all(fd, text, len);
    written = close(fd) == 0 && written;
    if (written && rename(paths->temp, paths->file) == 0) {
      return 0;
    }
  }
  const int reason = errno;
  METRICS_remove(paths);
  errno = reason;
  return -1;
}

void METRICS_remove(const METRICS_Paths *paths) {
  unlink(paths->temp);
  unlink(paths->file);
}
