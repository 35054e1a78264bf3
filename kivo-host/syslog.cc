// The log line's time and the adapter's own client of the system log. glibc's
// syslog(3) always writes to /dev/log; this one writes one RFC 3164 message
// to a socket path of the sysop's choice, /dev/log by default.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host.h"

namespace {

struct FacilityName {
  const char* name;
  int code;
};

constexpr FacilityName kFacilities[] = {
    {"kern", 0},      {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},
    {"syslog", 5},    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},
    {"authpriv", 10}, {"ftp", 11},    {"local0", 16}, {"local1", 17}, {"local2", 18},
    {"local3", 19},   {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23},
};

// The longest message sent: a datagram past the socket's limit would be lost
// whole.
constexpr size_t kMaxMessageBytes = 8000;

}  // namespace

int SyslogFacility(const std::string& name) {
  for (const FacilityName& facility : kFacilities) {
    if (name == facility.name) return facility.code;
  }
  return -1;
}

std::string IsoTime(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string iso = text;  // +0100: the colon goes in as ISO 8601 writes it
  if (iso.size() >= 5) iso.insert(iso.size() - 2, ":");
  return iso;
}

std::string NormalPath(const std::string& path) {
  std::string normal;
  for (char c : path) {
    if (c == '/' && !normal.empty() && normal.back() == '/') continue;
    normal += c;
  }
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool SendToSyslog(const std::string& socket_path, int facility, int severity,
                  const std::string& line, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    error = "the system log's socket path is too long: " + socket_path;
    return false;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // RFC 3164: <PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE, the time in the C locale.
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec);
  std::string message = "<" + std::to_string(facility * 8 + severity) + ">" + stamp +
                        " kivo-host[" + std::to_string(getpid()) + "]: " + line;
  if (message.size() > kMaxMessageBytes) message.resize(kMaxMessageBytes);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot open a socket for the system log: ") + strerror(errno);
    return false;
  }
  ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int code = errno;
  close(fd);
  if (sent != static_cast<ssize_t>(message.size())) {
    error = "cannot write to the system log " + socket_path + ": " + strerror(code);
    return false;
  }
  return true;
}
