# Quarn in a container: the first stage builds the Debian package from this source tree, the
# second installs it on a slim bookworm.
#
#   make image    (docker build $(scripts/source-version --build-args) -t quarn .)
#   docker run -d --name quarn -p 127.0.0.1:3030:3030 -v quarn-data:/data \
#     -e QUARN_OWNER_HASHES=<digest1>,<digest2> quarn
#
# The server serves plain HTTP on every address of the container (it warns about that in its
# log): put a TLS proxy in front of it, or pass options for HTTPS with a certificate and key in
# /data/certs, owned by the user quarn (docker run ... quarn --port 3030).

FROM debian:bookworm-slim AS build
WORKDIR /src
COPY scripts/install-deps scripts/add-sqlcipher-suite scripts/debian-archive scripts/
RUN scripts/install-deps --build && rm -rf /var/lib/apt/lists/*
COPY . .
# The source tree comes without .git: its version (scripts/source-version) comes as arguments
# (make image), for /version and the package's version. Without them the package is 0.3.0 and
# /version says "git_describe":"unknown".
ARG QUARN_GIT_DESCRIBE
ARG QUARN_GIT_COMMITS
RUN make package DEPS_ARGS=--build && mv build/quarn_*.deb /quarn.deb

FROM debian:bookworm-slim
COPY scripts/install-package scripts/add-sqlcipher-suite scripts/debian-archive /tmp/quarn-install/
COPY --from=build /quarn.deb /tmp/quarn-install/
# curl for the health check; tini as process 1, which passes `docker stop`'s SIGTERM on to the
# server (process 1 ignores it otherwise, and the engine kills it 10 s later). The server then
# stops in order: give it `docker stop -t 35` for its 30 s of --shutdown-seconds. The test
# certificate the package writes for its service in /var/lib/quarn is of no use here (the
# server's data is /data) and a private key has no place in an image: it goes in the same step.
RUN /tmp/quarn-install/install-package /tmp/quarn-install/quarn.deb curl tini \
  && rm -rf /tmp/quarn-install /var/lib/apt/lists/* /var/lib/quarn/data \
  && install -d -o quarn -g quarn -m 0750 /data
# The server keeps its data in ./data of its working directory: the volume.
WORKDIR /
VOLUME /data
USER quarn
EXPOSE 3030
HEALTHCHECK --interval=30s --timeout=5s --start-period=10s --retries=3 \
  CMD curl -fsS -o /dev/null http://127.0.0.1:3030/health || exit 1
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/bin/quarn"]
CMD ["--insecure-non-tls", "0.0.0.0"]
