// The network library's sessions and operations come with the host transport; until then the
// library exists so that the driver, setup and downloader libraries link against it.
