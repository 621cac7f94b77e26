#!/usr/bin/env bash
# Only the platform layer and the socket files of the HTTP client may include POSIX headers;
# everything else reaches the operating system through src/platform/.
set -u
root=${1:-.}
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd\.h|fcntl\.h|sys/[^>]*|dirent\.h|netdb\.h|signal\.h|pthread\.h|netinet/[^>]*|arpa/[^>]*|poll\.h|termios\.h|dlfcn\.h|pwd\.h|langinfo\.h)>'
bad=$(cd "$root" && grep -rnE "$pattern" src --include='*.h' --include='*.cpp' \
      | grep -vE '^src/platform/' | grep -vE '^src/http/Socket[^:]*:' || true)
if [ -n "$bad" ]; then
  echo "POSIX headers outside the platform layer:"
  echo "$bad"
  exit 1
fi
echo "platform boundary kept"
