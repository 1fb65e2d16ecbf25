#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks the two bindings as a
# user meets them: `import qxkamvio` from the installed package (with the
# shared result code table), the README's Python example and the README's
# C++ example (built through find_package(QxKamvio)) run as written against
# the installed virtual camera, and `pip install --no-build-isolation` of
# python/ with Debian's setuptools.
# usage: install_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../../scripts/lib/common.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/lib/common.sh"
build=$1
source=$2
python=$3
make_work_dir kamvio-bindings
prefix=$work/prefix
export KAMVIO_RUNTIME_DIR=$work/runtime
unset KAMVIO_LIB KAMVIO_CAMERA KAMVIO_DEVICE KAMVIO_TRACE PYTHONPATH

# The fenced block of one language that follows a README heading.
readme_block() {
  awk -v heading="$1" -v fence="\`\`\`$2" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && $0 == fence { copying = 1; next }
    copying && $0 == "```" { exit }
    copying { print }' "$source/README.md"
}

install_to_prefix "$build" "$prefix"

# The package sits where Debian's Python looks under a prefix other than
# /usr/local, with the same table the CLI is built from.
package=$prefix/lib/python3/dist-packages/qxkamvio
[ -f "$package/__init__.py" ] || { echo "qxkamvio not installed at $package"; exit 1; }
[ -f "$package/py.typed" ] || { echo "py.typed not installed"; exit 1; }
cmp "$package/result-codes.tsv" "$source/share/result-codes.tsv"
[ -f "$prefix/include/QxKamvio.hpp" ] || { echo "QxKamvio.hpp not installed"; exit 1; }
export PYTHONPATH=$prefix/lib/python3/dist-packages
loaded=$("$python" -c 'import qxkamvio, os; print(os.path.realpath(qxkamvio.library()._name))')
case "$loaded" in
  "$prefix"/*) ;;
  *) echo "the installed package loaded $loaded, not the installed library"; exit 1 ;;
esac

# The README's Python example, as written, in a folder of its own.
mkdir -p "$work/python-example"
readme_block "## From Python" python >"$work/python-example/example.py"
[ -s "$work/python-example/example.py" ] || { echo "no Python example in the README"; exit 1; }
(cd "$work/python-example" && "$python" example.py >output.txt)
cmp "$work/python-example/photo.jpg" "$work/python-example/card/DCIM/100KAMVI/IMG_0001.JPG"
head -c 8 "$work/python-example/thumb.png" | od -An -tx1 | grep -q "89 50 4e 47 0d 0a 1a 0a"
grep -q "^DCIM/100KAMVI/IMG_0001.JPG " "$work/python-example/output.txt"

# The README's C++ example, as written, built against the installed package.
mkdir -p "$work/cpp-example"
readme_block "## From C++" cpp >"$work/cpp-example/main.cpp"
[ -s "$work/cpp-example/main.cpp" ] || { echo "no C++ example in the README"; exit 1; }
build_consumer "$prefix" "$work/cpp-example" example main.cpp CXX \
  "set(CMAKE_CXX_STANDARD 17)" "add_compile_options(-Wall -Wextra -Werror)"
mkdir -p "$work/card"
"$prefix/bin/kamvio-camera" --dir "$work/card" --socket "$work/camera.sock" 2>"$work/camera.log" &
camera_pid=$!
stop_at_exit "$camera_pid"
for _ in $(seq 100); do
  grep -q "listening on" "$work/camera.log" && break
  kill -0 "$camera_pid" 2>/dev/null || { cat "$work/camera.log"; exit 1; }
  sleep 0.1
done
libdir=$(dirname "$(find "$prefix" -name 'libQxKamvio.so.1' | head -n1)")
LD_LIBRARY_PATH=$libdir "$work/cpp-example/build/example" "$work/camera.sock" >"$work/cpp-output.txt" 2>/dev/null
size=$(stat -c %s "$work/card/DCIM/100KAMVI/IMG_0001.JPG")
grep -qx "DCIM/100KAMVI/IMG_0001.JPG: $size bytes" "$work/cpp-output.txt" ||
  { echo "unexpected output of the C++ example:"; cat "$work/cpp-output.txt"; exit 1; }

# pip, offline, with Debian's setuptools; from a copy, so the source tree
# gets no build folders.
mkdir -p "$work/src"
cp -r "$source/python" "$source/share" "$work/src/"
rm -rf "$work/src/python/build" "$work/src/python/qxkamvio/result-codes.tsv"
PIP_DISABLE_PIP_VERSION_CHECK=1 "$python" -m pip install -q --no-build-isolation --no-index \
  --target "$work/pip" "$work/src/python" 2>"$work/pip.log" || { cat "$work/pip.log"; exit 1; }
cmp "$work/pip/qxkamvio/result-codes.tsv" "$source/share/result-codes.tsv"
[ -f "$work/pip/qxkamvio/py.typed" ] || { echo "pip installed no py.typed"; exit 1; }
PYTHONPATH=$work/pip "$python" -c 'import qxkamvio.codes as c; assert c.lookup(0x2009).name == "no-such-file"'
echo "bindings install test passed"
