# Quarn: `make run` installs, builds and starts a local server; `make test` installs, builds and tests.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
RUN_ARGS ?= --non-tls
# --build installs only what building needs (the container's build stage).
DEPS_ARGS ?=

.PHONY: deps build run test test-sanitize package image test-deploy bench fuzz clean

deps:
	@scripts/install-deps $(DEPS_ARGS)

$(BUILD_DIR)/build.ninja: CMakeLists.txt | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Plain HTTP on 127.0.0.1:3030, every owner admitted unless QUARN_OWNER_HASHES names them.
run: build
	QUARN_OWNER_HASHES="$${QUARN_OWNER_HASHES:-ANY}" ./$(BUILD_DIR)/quarn $(RUN_ARGS)

# The tests of the deployment (label "deploy": the package, the container image) take minutes
# and run in test-deploy.
test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE deploy

# $(BUILD_DIR)/quarn_<version>_<arch>.deb: the server only, not the tests. Each build of a new
# commit has a new version; the packages of earlier builds are removed, so one is left.
package: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quarn
	rm -f $(BUILD_DIR)/quarn_*.deb
	cd $(BUILD_DIR) && cpack -G DEB

# The container image $(IMAGE) of the Dockerfile. Its build has no .git, so the version of this
# source tree goes in as build arguments; further `docker build` options in IMAGE_ARGS.
IMAGE ?= quarn
IMAGE_ARGS ?=
image:
	docker build $(IMAGE_ARGS) $$(scripts/source-version --build-args) -t $(IMAGE) .

test-deploy: package
	cmake --build $(BUILD_DIR) -j $(JOBS) --target deploy_tests
	cd $(BUILD_DIR) && ctest --output-on-failure -L deploy

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan), and the
# tests labelled "concurrency" under ThreadSanitizer (build-tsan); any report fails it.
test-sanitize: deps
	JOBS=$(JOBS) scripts/test-sanitize

bench: build
	bench/run-all

# The libFuzzer targets of fuzz/, built with clang and AddressSanitizer in build-fuzz, each run
# for FUZZ_SECONDS from its seeds in fuzz/corpus/<target>.
FUZZ_SECONDS ?= 30
fuzz: deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARN_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan
