#!/usr/bin/env python3
"""changed-lines.py BASE: prints, for each C++ source or header changed since BASE (moves followed, so a
moved file counts only its changed lines), one line: the path, then each changed line range as a:b."""
import re
import subprocess
import sys

base = sys.argv[1]
diff = subprocess.run(['git', 'diff', '-U0', '-M', '--no-color', '--diff-filter=AMR', base, '--', '*.cc', '*.h'],
                      check=True, capture_output=True, text=True).stdout
ranges = {}
path = None
for line in diff.splitlines():
    if line.startswith('+++ '):
        path = line[6:] if line.startswith('+++ b/') else None
        continue
    m = re.match(r'^@@ -\S+ \+(\d+)(?:,(\d+))? @@', line)
    if m and path:
        start, count = int(m.group(1)), int(m.group(2) or '1')
        if count > 0:
            ranges.setdefault(path, []).append(f'{start}:{start + count - 1}')
for path, lines in ranges.items():
    print(path, *lines)
