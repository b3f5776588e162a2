#!/usr/bin/env python3
"""Pages and cache lines one play touches, from valgrind lackey's --trace-mem log on stdin
(brellow_play_footprint's run) and that process's mappings (MAPS). Prints Markdown."""
import collections
import statistics
import sys


def load_maps(path):
    spans = []
    for line in open(path):
        fields = line.split()
        lo, hi = (int(x, 16) for x in fields[0].split('-'))
        name = fields[5] if len(fields) > 5 else ''
        if name.startswith('/'):
            name = name.rsplit('/', 1)[1]
        spans.append((lo, hi, name or 'anonymous: heap, stacks, thread blocks'))
    return spans


def module(spans, address):
    for lo, hi, name in spans:
        if lo <= address < hi:
            return name
    return 'unmapped when the host ended'


def main():
    plays = []
    current = None
    for line in sys.stdin:
        if 'brellow-play-begin' in line:
            current = {'I': 0, 'code': set(), 'data': set()}
            continue
        if 'brellow-play-end' in line:
            if current is not None:
                plays.append(current)
            current = None
            continue
        if current is None:
            continue
        parts = line.split()
        if len(parts) != 2 or parts[0] not in ('I', 'L', 'S', 'M'):
            continue
        address = int(parts[1].split(',')[0], 16)
        if parts[0] == 'I':
            current['I'] += 1
            current['code'].add(address >> 6)
        else:
            current['data'].add(address >> 6)
    if not plays:
        sys.exit('no marked play in the log')
    # Written by the host as it ends, so read after its log.
    spans = load_maps(sys.argv[1])
    # The plays differ by a few instructions at most; the median one is shown.
    plays.sort(key=lambda p: len({l >> 6 for l in p['code'] | p['data']}))
    play = plays[len(plays) // 2]
    rows = collections.defaultdict(lambda: [set(), 0, set(), 0])
    for kind, index in (('code', 0), ('data', 2)):
        for line in play[kind]:
            name = module(spans, line << 6)
            rows[name][index].add(line >> 6)
            rows[name][index + 1] += 1
    pages = [len({l >> 6 for l in p['code']}) + len({l >> 6 for l in p['data']}) for p in plays]
    print('| module | code pages | code lines | data pages | data lines |')
    print('|---|---:|---:|---:|---:|')
    for name in sorted(rows, key=lambda n: -(len(rows[n][0]) + len(rows[n][2]))):
        code_pages, code_lines, data_pages, data_lines = rows[name]
        print(f'| {name} | {len(code_pages)} | {code_lines} | {len(data_pages)} | {data_lines} |')
    code_pages = len({l >> 6 for l in play['code']})
    data_pages = len({l >> 6 for l in play['data']})
    print(f"| all | {code_pages} | {len(play['code'])} | {data_pages} | {len(play['data'])} |")
    print()
    print(f"{play['I']} instructions; {len(plays)} plays marked, "
          f"{min(pages)}-{max(pages)} pages each (median {statistics.median(pages):g}).")


main()
