// Temporary entry until the command line exists.
#include "server/server.h"
#include "utils/log.h"
int main() {
  auto err = quivane::server::Serve(std::chrono::milliseconds(100), 8080, "", false, 3600, "Quivane");
  if (err) quivane::LogFatal(err.text());
}
