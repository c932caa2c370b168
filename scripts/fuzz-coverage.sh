#!/usr/bin/env bash
# Builds the fuzz targets with clang's source-based coverage (build-coverage/), replays the
# corpus of the last fuzz run (build-fuzz/corpus/, see scripts/fuzz.sh) together with the seeds
# and the regression inputs, and prints llvm-cov's summary per file of the library and per
# function of the files that parse what the backend program and lsusb send and the program file. Fails when one of
# those functions was never run.
#   COVERAGE_CORPUS=build-fuzz/corpus   where the fuzzing corpus lies
set -euo pipefail
cd "$(dirname "$0")/.."

build=${COVERAGE_BUILD_DIR:-build-coverage}
corpus=${COVERAGE_CORPUS:-build-fuzz/corpus}
targets="codec reply image dump listing elf entry entry-log"
# The parsers of the program's replies, its image records, the lsusb listing and the program file:
# the codec, the proxy that hands what it decoded to the front-end, and the ELF reader.
parsers=()
for f in codec/codec.cpp codec/messages.cpp codec/transport.cpp proxy/image_channel.cpp \
  proxy/option_cache.cpp proxy/open_device.cpp proxy/options.cpp proxy/scan.cpp devices/devices.cpp elf/elf.cpp; do
  [ -f "$f" ] && parsers+=("$f")
done
# Reported beside them but not checked: the control channel's exchanges, whose cancel paths for a
# cancel from another thread or a signal handler in mid-exchange the single-threaded targets do
# not take (the cancel and concurrency cases do).
reported=()
[ -f proxy/control_channel.cpp ] && reported+=(proxy/control_channel.cpp)

scripts/deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DMQ4410_FUZZ_COVERAGE=ON -DMQ4410_WERROR=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

root=$PWD
profiles=$root/$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
for t in $targets; do
  bin=$root/$build/fuzz/mq4410-$t-fuzz
  inputs=()
  for d in "$root/$corpus/$t" "$root/$build/fuzz/seeds/$t" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
    [ -d "$d" ] && [ -n "$(ls -A "$d")" ] && inputs+=("$d")
  done
  echo "replaying $t: ${inputs[*]#$root/}"
  LLVM_PROFILE_FILE=$profiles/$t-%p.profraw "$bin" "${inputs[@]}" >/dev/null
  objects+=(-object "$bin")
done
llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"

# entry and entry-log build the same harness twice: their own functions differ, which
# llvm-cov reports as mismatched data. The library's objects are the same in every target.
cov=(-instr-profile="$profiles/merged.profdata" "${objects[@]:1}")
echo
echo "== Library files"
llvm-cov-14 report "${cov[@]}" backend/main.cpp log/log.cpp "${parsers[@]}" "${reported[@]}" 2>/dev/null
echo
echo "== Functions of the parsers (executions, regions covered)"
llvm-cov-14 export -format=text "${cov[@]}" "${parsers[@]}" "${reported[@]}" 2>/dev/null >"$profiles/coverage.json"
python3 - "$profiles/coverage.json" "$root" "${reported[*]}" "${parsers[@]}" "${reported[@]}" <<'PY'
import json, re, subprocess, sys
data = json.load(open(sys.argv[1]))["data"][0]
root = sys.argv[2] + "/"
unchecked = sys.argv[3].split()
wanted = sys.argv[4:]
rows = {}
for f in data["functions"]:
    path = f["filenames"][0].replace(root, "")
    if path not in wanted:
        continue
    # Regions: [line, col, end line, end col, count, file, expanded file, kind]; code regions only.
    regions = [r for r in f["regions"] if r[7] == 0]
    covered = sum(1 for r in regions if r[4] > 0)
    key = (path, f["name"])
    old = rows.get(key)
    rows[key] = (max(f["count"], old[0] if old else 0), max(covered, old[1] if old else 0), len(regions))
names = [name.split(":", 1)[-1] for (_, name) in rows]
plain = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout.split("\n")
missed = []
last = None
for ((path, name), (count, covered, total)), pretty in zip(rows.items(), plain):
    if path != last:
        print(path)
        last = path
    pretty = re.sub(r"\(anonymous namespace\)::|wire::| const&", "", pretty)
    pretty = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string", pretty)
    print(f"  {pretty[:80]:80} {count:>10} {covered:>4}/{total:<4}")
    # Only the simulator writes through the gathering sink and sends the bare status reply.
    if count == 0 and path not in unchecked and not re.search(r"CGatherSink|StatusReply", pretty):
        missed.append(f"{path}: {pretty}")
if missed:
    print("parser functions never run:\n  " + "\n  ".join(missed))
    sys.exit(1)
print("every parser function ran")
PY
