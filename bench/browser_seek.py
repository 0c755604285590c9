"""A large video played in headless Chromium from a running vandrel, with a seek near
its end: the browser test's page (tests/system/test_range_clients.py) on a file of a
size of one's choosing, timed.

  /usr/bin/python3 bench/browser_seek.py --uri mongodb://127.0.0.1:27117 --database demo \
      --vandrel 127.0.0.1:8080 --mib 2048

Makes a WebM of about --mib MiB (a 10 s noisy clip at a high bit rate, repeated by
stream copy, so that it takes seconds to make), stores it with GridFS, opens the page
and prints when the browser had the video's length, when its seek near the end was
done, and when it played on past it, with the ranges it asked for.
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import gridfs
import pymongo

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "system"))
sys.path.insert(0, str(REPO / "scripts"))
from local_ports import free_port, wait_for_port  # noqa: E402
from test_range_clients import CHROMIUM_ARGS, PAGE, RecordingProxy, WebDriver  # noqa: E402

CLIP_SECONDS = 10
CLIP_BITRATE = "100M"  # 125 MB a clip: the noise makes every frame as large as the rate allows


def make_video(folder, mib):
    clip = folder / "clip.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size=1280x720:rate=25:duration={CLIP_SECONDS}", "-vf", "noise=alls=60:allf=t",
                    "-c:v", "libvpx", "-b:v", CLIP_BITRATE, "-minrate", CLIP_BITRATE, "-maxrate", CLIP_BITRATE,
                    "-deadline", "realtime", "-cpu-used", "8", "-an", str(clip)], check=True)
    copies = max(1, round((mib << 20) / clip.stat().st_size))
    (folder / "list.txt").write_text(f"file '{clip}'\n" * copies)
    video = folder / "video.webm"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", str(folder / "list.txt"),
                    "-c", "copy", str(video)], check=True)
    return video


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uri", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--vandrel", required=True, help="host:port of the running vandrel")
    parser.add_argument("--mib", type=int, default=2048)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vandrel-browser-"))
    try:
        video = make_video(folder, args.mib)
        size = video.stat().st_size
        with pymongo.MongoClient(args.uri) as client, open(video, "rb") as data:
            file_id = gridfs.GridFS(client[args.database]).put(data, filename="video.webm", contentType="video/webm")
        print(f"stored {size / (1 << 20):.0f} MiB as {file_id}", flush=True)
        port = args.vandrel.rsplit(":", 1)[1]
        proxy = RecordingProxy(int(port))
        (folder / "index.html").write_text(PAGE.format(src=f"http://127.0.0.1:{proxy.port}/{file_id}/video.webm"))
        page = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                 str(folder), str(page_port := free_port())], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        driver_port = free_port()
        chromedriver = subprocess.Popen(["chromedriver", f"--port={driver_port}"], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        driver = WebDriver(driver_port)
        try:
            wait_for_port(page_port, proc=page)
            wait_for_port(driver_port, proc=chromedriver, timeout=30.0)
            driver.start(CHROMIUM_ARGS, str(folder / "profile"))
            started = time.monotonic()
            driver.open(f"http://127.0.0.1:{page_port}/index.html")
            seen = {}
            while time.monotonic() - started < 120:
                report = driver.run("return window.report;") or {}
                state = report.get("state")
                if state and state not in seen:
                    seen[state] = (time.monotonic() - started, report)
                if state in ("played", "error", "play refused"):
                    break
                time.sleep(0.05)
            for state, (at, report) in seen.items():
                print(f"{at:6.2f} s  {state}  {report}")
            print(f"ranges asked from byte: {proxy.ranges_asked()}")
            print(f"parts sent from byte:   {proxy.parts_sent()}")
            return 0 if "played" in seen else 1
        finally:
            driver.quit()
            chromedriver.kill()
            page.kill()
            proxy.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
