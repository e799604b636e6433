#!/usr/bin/env bash
# Peak memory and wall time of a 200-round scripted `pelk exec` conversation
# whose tool output totals about 10 MB (200 files of 50 KB read one by one).
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'exec 3>&-; rm -rf "$work"' EXIT
mkdir -p "$work/ws/files" "$work/home"
python3 - "$work/ws/files" <<'PY'
import random, sys
random.seed(3)
words = ["value", "return", "struct", "const", "auto", "result", "error", "int", "std::string", "{", "}", ";"]
for i in range(200):
    lines, size = [], 0
    while size < 50_000:
        line = " ".join(random.choice(words) for _ in range(10)) + "\n"
        lines.append(line)
        size += len(line)
    open(f"{sys.argv[1]}/f{i}.txt", "w").write("".join(lines)[:50_000])
PY
coproc SERVICE { build/bench/pelk_fake_service 200; }
read -r url <&"${SERVICE[0]}"
cd "$work/ws"
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PELK_BASE_URL="$url" PELK_API_KEY=bench \
  /usr/bin/time -v "$OLDPWD/build/pelk" --max-turns=250 --full-auto exec --json "read every file" \
  >"$work/report.json" 2>"$work/stderr.txt" || true
cd "$OLDPWD"
echo "report: $(head -c 200 "$work/report.json")"
grep -E "Elapsed \(wall clock\)|Maximum resident set size" "$work/stderr.txt"
