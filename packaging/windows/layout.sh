#!/usr/bin/env bash
# Completes the Windows SDK tree that `cmake --install` of the two Windows builds made:
# the Windows wheels, the examples (C and C++ from the guide, whose code the tests
# compile and run; C#), the guides and README.txt, all with Windows line ends.
#
#   layout.sh <sdk tree> <version> <folder of the built wheels>
set -euo pipefail
sdk=$1
version=$2
wheels=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

mkdir -p "$sdk/python" "$sdk/examples/c" "$sdk/examples/cpp" "$sdk/docs"
cp "$wheels/oxausb-$version-py3-none-win32.whl" "$wheels/oxausb-$version-py3-none-win_amd64.whl" \
  "$sdk/python/"

# The guide's first C and C++ programs (docs/languages.md), as files.
code_block() { # <language>
  awk -v open="\`\`\`$1" '$0 == open { inside = 1; next } inside && $0 == "```" { exit } inside' \
    "$root/docs/languages.md"
}
code_block c >"$sdk/examples/c/acquire.c"
code_block cpp >"$sdk/examples/cpp/acquire.cpp"
for file in "$sdk/examples/c/acquire.c" "$sdk/examples/cpp/acquire.cpp"; do
  if ! grep -q "Check_Card" "$file"; then
    echo "layout: no example program in docs/languages.md for $file" >&2
    exit 1
  fi
done
cp -r "$root/examples/csharp" "$sdk/examples/"
cp "$here/examples/CMakeLists.txt" "$sdk/examples/"

cp "$root/README.md" "$sdk/docs/README.md"
cp "$root/CHANGELOG.md" "$root"/docs/*.md "$root"/docs/*.svg "$sdk/docs/"
cp "$root/tools/README.md" "$sdk/docs/tool.md"
cp "$root/python/README.md" "$sdk/docs/python.md"
cp "$root/platform/sim/README.md" "$sdk/docs/simulated-card.md"
sed "s/@VERSION@/$version/g" "$here/README.txt.in" >"$sdk/README.txt"

# Notepad and Visual Studio users: CRLF for the text files.
find "$sdk" -type f \( -name '*.txt' -o -name '*.md' -o -name '*.c' -o -name '*.cpp' -o -name '*.h' \
  -o -name '*.cs' -o -name '*.csproj' -o -name '*.def' -o -name '*.cmake' \) -print0 |
  xargs -0 sed -i 's/\r*$/\r/'
