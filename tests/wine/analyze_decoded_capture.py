"""Files decoded at load, heard under Wine.

usage: analyze_decoded_capture.py prepare ENCODED OUT BEGIN END
           writes ENCODED again with a sampler loop [BEGIN, END) (frames) as OUT
       analyze_decoded_capture.py check RAW REFERENCE CHANNELS BEGIN END
           RAW is the sink's monitor (48 kHz stereo float32le), REFERENCE the file
           decoded by ffmpeg (float32le, CHANNELS interleaved). The capture must hold the
           file once, then the file up to END followed by [BEGIN, END) twice more, each
           with a waveform correlation of at least 0.999 and a level within 1 %.
"""
import array
import math
import struct
import sys


def chunks(data):
    at = 12
    while at + 8 <= len(data):
        ident, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        yield ident, data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)


def prepare(encoded, out, begin, end):
    data = open(encoded, 'rb').read()
    found = dict(chunks(data))
    smpl = struct.pack('<9I', 0, 0, 0, 60, 0, 0, 0, 1, 0) + struct.pack('<6I', 0, 0, begin, end - 1, 0, 0)
    body = b'WAVE'
    for ident in (b'fmt ', b'data'):
        payload = found[ident]
        body += ident + struct.pack('<I', len(payload)) + payload + (b'\0' if len(payload) & 1 else b'')
    body += b'smpl' + struct.pack('<I', len(smpl)) + smpl
    open(out, 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)


def first_loud(x, start):
    for i in range(start, len(x)):
        if abs(x[i]) > 1e-3:
            return i
    return len(x)


def locate(captured, expected, near, reach=600):
    probe = min(len(expected), 3000)
    best, best_at = -1e300, None
    for at in range(max(0, near - reach), near + reach):
        if at + len(expected) > len(captured):
            break
        score = sum(captured[at + i] * expected[i] for i in range(0, probe, 2))
        if score > best:
            best, best_at = score, at
    if best_at is None:
        return None, 0.0, 0.0
    xy = xx = yy = 0.0
    for i, y in enumerate(expected):
        x = captured[best_at + i]
        xy += x * y
        xx += x * x
        yy += y * y
    return best_at, xy / math.sqrt(xx * yy), math.sqrt(xx / yy)


def check(raw, reference, channels, begin, end):
    capture = array.array('f')
    capture.frombytes(open(raw, 'rb').read())
    ref = array.array('f')
    ref.frombytes(open(reference, 'rb').read())
    frames = len(ref) // channels
    problems = []
    for out in range(2):
        source = 0 if channels == 1 else out
        captured = capture[out::2]
        once = [ref[f * channels + source] for f in range(frames)]
        looped = once[:end] + once[begin:end] * 2
        shot_at, shot_corr, shot_level = locate(captured, once, first_loud(captured, 0))
        if shot_at is None:
            problems.append('channel %d: the one-shot is not in the capture' % out)
            continue
        loop_at, loop_corr, loop_level = locate(captured, looped, first_loud(captured, shot_at + frames + 2400))
        if loop_at is None:
            problems.append('channel %d: the looped play is not in the capture' % out)
            continue
        for what, corr, level in (('one-shot', shot_corr, shot_level), ('loop', loop_corr, loop_level)):
            print('channel %d %s: correlation %.5f, level %.4f' % (out, what, corr, level))
            if corr < 0.999:
                problems.append('channel %d %s: correlation %.5f, wanted >= 0.999' % (out, what, corr))
            if abs(level - 1) > 0.01:
                problems.append('channel %d %s: level %.4f, wanted within 1 %%' % (out, what, level))
    if problems:
        print('; '.join(problems))
        sys.exit(1)


if __name__ == '__main__':
    if sys.argv[1] == 'prepare':
        prepare(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        check(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
