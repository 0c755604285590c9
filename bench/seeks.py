"""The large-files scenario ("seeks", bench/large_files.py) alone, on a world of its
own: FerretDB over a throwaway PostgreSQL cluster holding only the scenario's files,
and nginx for them (bench/run builds the binaries first):

  /usr/bin/python3 bench/seeks.py --vandrel build-bench/vandrel --ferretdb <FerretDB>

With --fresh-only, only vandrel's first bytes and whole file, then the fresh upload.
"""
import argparse
import pathlib
import shutil
import sys
import tempfile

import bench
import body_check
import large_files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--ferretdb", required=True)
    parser.add_argument("--fresh-only", action="store_true",
                        help="only vandrel's first bytes and whole file, then the fresh upload")
    args = parser.parse_args()
    bench.raise_open_files()
    root = pathlib.Path(tempfile.mkdtemp(prefix="vandrel-seeks-"))
    world, servers = None, {}
    try:
        world = bench.World(root, args.ferretdb)
        world.wait_ready()
        world.www.mkdir()
        root.chmod(0o755)
        world.www.chmod(0o755)
        servers = {} if args.fresh_only else bench.start_servers(args, world, root, ["nginx"])
        nginx_port = None if args.fresh_only else servers[("nginx", bench.LARGE_DB)].port
        found = large_files.run(args, world, nginx_port, root, only_fresh=args.fresh_only)
        print("\n".join(large_files.render(found)))
        if large_files.wrong_bodies(found):
            body_check.alarm(f"{large_files.wrong_bodies(found)} wrong bodies")
            return 1
        return 0
    finally:
        for server in set(servers.values()):
            server.close()
        if world:
            world.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
