# shellcheck shell=bash
# Shared by tools/run-example and tools/run-tests (sourced, not run): the system packages,
# the Python 3.10 virtual environment, the module builds and the step timings.
#
# Build folders (all under build/, kept between runs so that rebuilds are incremental):
#   build/cuda, build/emulated, build/sanitize,
#   build/tsan, build/profile                    CMake build trees of the five variants
#   build/py-cuda, build/py-sanitize,
#   build/py-tsan, build/py-profile              installed cuda, sanitizer and profiling modules
# The emulated module is installed into .venv itself.

KALPORIN_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
KALPORIN_VENV=$KALPORIN_ROOT/.venv
KALPORIN_PYTHON=$KALPORIN_VENV/bin/python
KALPORIN_JOBS=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$KALPORIN_JOBS
# The CUDA toolkit is not a Debian package here; it lives in its usual place.
if ! command -v nvcc >/dev/null && [[ -x /usr/local/cuda/bin/nvcc ]]; then
    export PATH=/usr/local/cuda/bin:$PATH
fi

KALPORIN_STEP_NAMES=()
KALPORIN_STEP_TIMES=()
KALPORIN_FAILED_STEPS=()

# step NAME COMMAND...: runs one step, prints and records how long it took. A failing step is
# recorded and the script goes on (so that every test suite reports); the caller decides when
# a failure must stop it (builds do: nothing can be tested without them).
step() {
    local name=$1
    shift
    echo
    echo "=== ${name}"
    local start=$SECONDS rc=0
    "$@" || rc=$?
    local elapsed=$((SECONDS - start))
    KALPORIN_STEP_NAMES+=("$name")
    KALPORIN_STEP_TIMES+=("$elapsed")
    if ((rc != 0)); then
        KALPORIN_FAILED_STEPS+=("$name")
        echo "=== ${name}: FAILED (exit ${rc}) after ${elapsed} s"
    else
        echo "=== ${name}: ${elapsed} s"
    fi
    return "$rc"
}

print_timings() {
    echo
    echo "=== timings"
    local i
    for i in "${!KALPORIN_STEP_NAMES[@]}"; do
        printf '%6d s  %s\n' "${KALPORIN_STEP_TIMES[$i]}" "${KALPORIN_STEP_NAMES[$i]}"
    done
    printf '%6d s  total so far (%d cores)\n' "$SECONDS" "$KALPORIN_JOBS"
    if ((${#KALPORIN_FAILED_STEPS[@]} > 0)); then
        echo "=== failed: ${KALPORIN_FAILED_STEPS[*]}"
    fi
}

# ensure_system_packages PACKAGE...: installs with apt-get whatever is not installed yet,
# running `apt-get update` first, and only then.
ensure_system_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    if ((${#missing[@]} == 0)); then
        return 0
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# setup_tools [PACKAGE...]: the build tools of every variant (the emulated device needs
# Boost.Context), the extra packages given, and .venv.
setup_tools() {
    ensure_system_packages cmake ninja-build g++ libboost-context-dev "$@" && ensure_venv
}

# ensure_venv: .venv made from CPython 3.10 with tools/requirements-dev.txt and the example's
# examples/requirements.txt (the model and its readers, without their dependencies) installed;
# pip runs only when a requirements file changed since its last install.
ensure_venv() {
    if ! "$KALPORIN_PYTHON" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
        local base=/root/.pyenv/versions/3.10.13/bin/python
        if [[ ! -x $base ]]; then
            base=$(command -v python3.10) || {
                echo "no CPython 3.10: neither /root/.pyenv/versions/3.10.13/bin/python nor python3.10 on PATH" >&2
                return 1
            }
        fi
        rm -rf "$KALPORIN_VENV"
        "$base" -m venv "$KALPORIN_VENV"
    fi
    install_requirements "$KALPORIN_ROOT/tools/requirements-dev.txt" "$KALPORIN_VENV/.requirements-dev.txt" &&
        install_requirements "$KALPORIN_ROOT/examples/requirements.txt" "$KALPORIN_VENV/.requirements-example.txt" \
            --no-deps
}

# install_requirements FILE STAMP [pip options...]: pip install -r FILE into .venv unless FILE
# equals STAMP, the copy made after its last install.
install_requirements() {
    local requirements=$1 stamp=$2
    shift 2
    if ! cmp -s "$requirements" "$stamp"; then
        "$KALPORIN_PYTHON" -m pip install --disable-pip-version-check -q "$@" -r "$requirements" &&
            cp "$requirements" "$stamp"
    fi
}

# gpu_present: true when the NVIDIA driver lists at least one GPU.
gpu_present() {
    command -v nvidia-smi >/dev/null && nvidia-smi -L 2>/dev/null | grep -q '^GPU '
}

# module_path VARIANT: the folder to put first on PYTHONPATH for that variant's module
# (empty for emulated, which is installed into .venv).
module_path() {
    case $1 in
        emulated) echo "" ;;
        cuda | sanitize | tsan | profile) echo "$KALPORIN_ROOT/build/py-$1" ;;
        *) echo "unknown variant $1" >&2; return 1 ;;
    esac
}

# install_module VARIANT [pip -C options...]: builds one variant with pip from its persistent
# build tree (no build isolation: the build requirements are in .venv) and installs it.
install_module() {
    local variant=$1
    shift
    local defines
    case $variant in
        cuda) defines=(-C cmake.define.KALPORIN_DEVICE=cuda) ;;
        emulated) defines=(-C cmake.define.KALPORIN_DEVICE=emulated -C cmake.define.KALPORIN_SANITIZE=OFF) ;;
        sanitize) defines=(-C cmake.define.KALPORIN_DEVICE=emulated -C cmake.define.KALPORIN_SANITIZE=ON) ;;
        # Reports name functions and lines: debug information, kept at install.
        tsan) defines=(-C cmake.define.KALPORIN_DEVICE=emulated -C cmake.define.KALPORIN_SANITIZE=thread
            -C cmake.build-type=RelWithDebInfo -C install.strip=false) ;;
        # Not stripped: tools/profile-kernels --sites names source lines.
        profile) defines=(-C cmake.define.KALPORIN_DEVICE=emulated -C cmake.define.KALPORIN_PROFILE=ON -C install.strip=false) ;;
        *) echo "unknown variant $variant" >&2; return 1 ;;
    esac
    local target
    target=$(module_path "$variant")
    local where=()
    [[ -n $target ]] && where=(--target "$target" --upgrade)
    "$KALPORIN_PYTHON" -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
        "${where[@]}" -C build-dir="$KALPORIN_ROOT/build/$variant" "${defines[@]}" "$@" "$KALPORIN_ROOT"
}

# in_variant VARIANT COMMAND...: runs a command (with .venv's python first on PATH) so that
# `import _kalporin` loads that variant. The sanitizer variant needs the ASan runtime preloaded
# into the uninstrumented interpreter, and libstdc++ with it: ASan finds the C++ runtime it
# intercepts (__cxa_throw) only when that is loaded at its start.
in_variant() {
    local variant=$1
    shift
    local path
    path=$(module_path "$variant")
    local env_vars=(PATH="$KALPORIN_VENV/bin:$PATH")
    [[ -n $path ]] && env_vars+=(PYTHONPATH="$path${PYTHONPATH:+:$PYTHONPATH}")
    if [[ $variant == sanitize ]]; then
        env_vars+=(LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
            ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1)
    elif [[ $variant == tsan ]]; then
        env_vars+=(LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)"
            TSAN_OPTIONS="${TSAN_OPTIONS:-exitcode=66}")
    fi
    env "${env_vars[@]}" "$@"
}
