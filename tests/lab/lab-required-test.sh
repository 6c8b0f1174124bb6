#!/usr/bin/env bash
# A lab test that cannot run is skipped on a developer's machine and fails where the lab is
# required, and every lab script takes that road rather than exiting 77 on its own.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
failures=0

# case: required, command, expected status
while IFS='|' read -r required command expected; do
    status=0
    env -u PELLORA_LAB_REQUIRED ${required:+PELLORA_LAB_REQUIRED=$required} PATH="$PATH" \
        bash -c "source '$here/lib/netns.sh'; $command; exit 0" 2>/dev/null || status=$?
    if [[ "$status" != "$expected" ]]; then
        echo "FAIL: PELLORA_LAB_REQUIRED='$required' '$command' ended $status, expected $expected"
        failures=$((failures + 1))
    fi
done <<'CASES'
|lab_cannot_run "no reason"|77
0|lab_cannot_run "no reason"|77
1|lab_cannot_run "no reason"|1
|lab_require_tools bash no-such-program-here|77
1|lab_require_tools bash no-such-program-here|1
1|lab_require_tools bash sh|0
1|PATH=/nonexistent netns_require_root|1
CASES

# A lab script of its own exiting 77 would be skipped even where the lab is required.
if own_skips="$(grep -rnE 'exit[[:space:]]+77' "$root/tests" --include='*.sh' | grep -v "^$root/tests/lab/lib/netns.sh:")"; then
    echo "FAIL: these skip without lab_cannot_run:"
    echo "$own_skips"
    failures=$((failures + 1))
fi

[[ "$failures" == 0 ]] && echo "lab-required: pass"
exit "$failures"
