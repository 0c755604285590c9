"""A crowd of viewers of one file reads it from the database once: viewers arrive one
after another while the others read slowly, each leaves after part of the file (as a
crowd of a video's viewers does), and more arrive after all of them have gone. The
real FerretDB counts the commands it runs: one find of the file record per viewer,
and each chunk's lookup once for them all."""
import time

from test_byte_ranges import content, put_chunked
from test_chunk_lookups import looking_up  # noqa: F401  (fixture)
from test_file_delivery import command_total
from test_wire import SlowReader

# The crowd's file: 2 MiB in chunks of 255 KiB, nine chunks, read as the first chunk
# alone and then one batch of the eight others.
CHUNK = 255 * 1024
LENGTH = 2 * 1024 * 1024
CHUNKS = -(-LENGTH // CHUNK)
# The crowd, scaled down: a viewer arrives every ARRIVAL seconds, reads pieces of 4 KiB
# through a small window with a pause after each, and leaves once it has a little more
# than the first chunk.
VIEWERS = 20
ARRIVAL = 0.1
PIECE = 4 * 1024
PAUSE = 0.01
WATCHED = CHUNK + 64 * 1024
LATE_VIEWERS = 3


def assert_watched_the_start(viewer, data):
    assert viewer.status == 200
    assert len(viewer.body) >= WATCHED and viewer.body == data[:len(viewer.body)]


def test_a_crowd_arriving_over_time_reads_the_file_once(looking_up):
    data = content(LENGTH, seed=7)
    stored = put_chunked(looking_up.db, data, chunk_size=CHUNK, contentType="video/mp4")
    path = stored.path()
    finds = command_total(looking_up.db, "find")

    crowd = []
    for _ in range(VIEWERS):
        crowd.append(SlowReader(looking_up, path, piece=PIECE, pause=PAUSE, stop_after=WATCHED))
        time.sleep(ARRIVAL)
    for viewer in crowd:
        viewer.thread.join()
    # After the crowd has gone, a few more, and one that watches to the end.
    late = [SlowReader(looking_up, path, piece=PIECE, pause=PAUSE, stop_after=WATCHED) for _ in range(LATE_VIEWERS)]
    whole = SlowReader(looking_up, path, piece=64 * 1024, pause=0)
    for viewer in late + [whole]:
        viewer.thread.join()

    for viewer in crowd + late:
        assert_watched_the_start(viewer, data)
    assert (whole.status, whole.body == data) == (200, True)
    viewers = VIEWERS + LATE_VIEWERS + 1
    # A find of the record per viewer, and a lookup per chunk for all of them.
    assert command_total(looking_up.db, "find") - finds == viewers + CHUNKS
