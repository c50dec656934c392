# Zelto Gateway image: docker build -t zelto-gateway . (or podman build --format docker, which
# keeps the HEALTHCHECK). See README "Running in a container".

# Build stage: the packages scripts/setup.sh installs, then the Release gateway alone.
FROM debian:12 AS build
COPY scripts/setup.sh /src/scripts/setup.sh
RUN /src/scripts/setup.sh && rm -rf /var/lib/apt/lists/*
# Only what the gateway's build reads, so that edits to tests, benchmarks or docs reuse this layer;
# tools/ subfolders are skipped when absent.
COPY CMakeLists.txt /src/
COPY tools/CMakeLists.txt /src/tools/
COPY src /src/src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=OFF -DZG_BENCH=OFF >/dev/null \
 && cmake --build /build --target zelto-gateway -j"$(nproc)" \
 && strip /build/zelto-gateway
# The Debian packages holding the shared libraries the binary loads, for the runtime stage.
RUN ldd /build/zelto-gateway | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' \
  | while read -r lib; do f=$(readlink -f "$lib"); dpkg -S "$f" 2>/dev/null || dpkg -S "${f#/usr}"; done \
  | cut -d: -f1 | sort -u > /build/runtime-packages \
 && cat /build/runtime-packages

# Runtime stage: those libraries, CA certificates for the upstream's TLS, the binary, the settings.
FROM debian:12
COPY --from=build /build/runtime-packages /tmp/runtime-packages
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive xargs -a /tmp/runtime-packages \
    apt-get install -y -qq --no-install-recommends ca-certificates \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /var/log/apt /var/log/dpkg.log /tmp/runtime-packages
# A fixed uid, so that a volume or a mounted file can be given to it from outside.
RUN groupadd --system --gid 10001 zelto \
 && useradd --system --uid 10001 --gid zelto --home-dir /var/lib/zelto-gateway --no-create-home \
    --shell /usr/sbin/nologin zelto \
 && install -d -o zelto -g zelto -m 0700 /var/lib/zelto-gateway
COPY --from=build /build/zelto-gateway /usr/local/bin/zelto-gateway
COPY etc/gateway.yaml /etc/zelto-gateway/gateway.yaml
RUN ! ldd /usr/local/bin/zelto-gateway | grep 'not found'

# The account database: pool.dir "accounts" is relative to the working directory, as under the
# systemd unit. A new named volume takes the directory's owner and mode from here.
VOLUME /var/lib/zelto-gateway
WORKDIR /var/lib/zelto-gateway
USER zelto:zelto
# PORT, API_KEYS, ADMIN_KEYS and REDIS_URL override the file; mount another file over it or name
# one with CONFIG_PATH. ZG_SECRET_KEY (from an environment file: --env-file, compose's .env) seals
# the refresh tokens kept in the volume or in Redis; see README "Secrets at rest".
ENV CONFIG_PATH=/etc/zelto-gateway/gateway.yaml
EXPOSE 8080
# SIGTERM drains: streams in progress get server.shutdownGraceSeconds (30) to finish, so give the
# engine a longer stop timeout (docker/podman run --stop-timeout 45, compose stop_grace_period).
STOPSIGNAL SIGTERM
# /ready answers 200 only while an account is usable and the gateway is not draining. No curl in
# the image: bash's /dev/tcp sends the request.
HEALTHCHECK --interval=15s --timeout=5s --start-period=10s --retries=3 \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/${PORT:-8080} && printf 'GET /ready HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' >&3 && read -r -t 4 proto status rest <&3 && [ \"$status\" = 200 ]"]
ENTRYPOINT ["/usr/local/bin/zelto-gateway"]
