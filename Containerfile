# The vandrel image: Debian 12 with the program installed from its own Debian
# package, run as an unprivileged user. Build it from a clone:
#   podman build -t vandrel .        (docker build -f Containerfile -t vandrel .)
# The build stage compiles the release binary and packages it exactly as
# scripts/package does; the image installs that .deb with apt, so the image and the
# package are one build: the same files, and the same runtime libraries, which apt
# resolves from the package's dependencies (no list to keep by hand here).
#
# BASE names the Debian 12 image (scripts/container-base makes one where no registry
# can be reached). The target `prebuilt` installs a vandrel_*.deb from the build
# context instead of building one, such as the one scripts/package writes; the tests
# put their own build's package into the image this way.
ARG BASE=debian:12-slim

FROM ${BASE} AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      build-essential cmake ninja-build pkg-config dpkg-dev file \
      libmongoc-dev libbson-dev libboost1.81-dev prometheus-cpp-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
 && mkdir /packages && cp "$(/src/scripts/package /build | tail -n 1)" /packages/

# What both ways share: the user and how the container runs. The user owns nothing:
# the program writes no file (give -accesslog - for an access log on standard output).
FROM ${BASE} AS runtime
RUN useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vandrel
EXPOSE 8080
# podman stop and docker stop send this: requests in flight finish (within -drain,
# 30 s by default; give the runtime a longer stop timeout than the drain) and the
# program ends with status 0. SIGTERM, SIGINT and SIGHUP end it at once.
STOPSIGNAL SIGQUIT
# Files stored without a type get the one of their name's extension, from the
# package's dependency media-types.
ENTRYPOINT ["/usr/bin/vandrel", "-mimetypes", "/etc/mime.types"]
CMD ["-h"]

# apt installs the package and the libraries it depends on; the unit and the options
# file that it brings stay unused. Its lists, caches and downloads are removed after.
FROM runtime AS prebuilt
COPY vandrel_*.deb /tmp/packages/
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/packages/vandrel_*.deb \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /tmp/packages
USER vandrel

FROM runtime
COPY --from=build /packages/ /tmp/packages/
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends /tmp/packages/vandrel_*.deb \
 && apt-get clean && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /tmp/packages
USER vandrel
