import logging
import os
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Optional, Union

import httpx

logger: logging.Logger

DEFAULT_IGNORE_PATTERNS: tuple[str, ...]
DEFAULT_MAX_BYTES: int
WARN_BYTES: int
CHUNK_SIZE: int
MULTIPART_THRESHOLD_BYTES: int
MULTIPART_PART_SIZE_BYTES: int
MULTIPART_MAX_PARTS: int
R2_MAX_OBJECT_BYTES: int
UPLOAD_SMALL_FANOUT: int
UPLOAD_MEMORY_BUDGET_BYTES: int
UPLOAD_TARGET_INFLIGHT_PARTS: int
UPLOAD_TARGET_INFLIGHT_PARTS_SMALL: int
UPLOAD_SMALL_PART_BYTES: int
UPLOAD_LARGE_FILE_CONCURRENCY: int
UPLOAD_MAX_RETRIES: int
OUTPUT_DOWNLOAD_FANOUT: int
_DOWNLOAD_CHUNK_BYTES: int
UPLOAD_HASH_WORKERS: int
HASH_CACHE_ENABLED: bool
_UPLOAD_ADAPTIVE: bool
_TRANSFER_POOL_CONNECTIONS: int
_UPLOAD_SOCKET_CEILING: int
_ROOT_MARKERS: tuple[str, ...]
_URL_EXPIRY_MARKERS: tuple[str, ...]
_WIN_ABS_PATH_RE: re.Pattern[str]

@dataclass
class Upload:
    """An extra local file or directory to ship besides the root's tree.

    local: the file or directory; a relative path is taken from the current directory.
    to: where it goes on the VM. A path starting with "/" is absolute there (outside the
        workspace directory); any other text is a path inside the workspace; None or ""
        keeps its path under the root (outside the root: its own name, at the top).
    follow_symlinks: whether the walk of a directory follows symbolic links (the root's own
        walk never does).
    """
    local: Union[str, Path]
    to: Optional[str] = None
    follow_symlinks: bool = False

@dataclass
class Output:
    """One output of the job to bring back: give exactly one of path and pattern (ValueError
    otherwise). All four fields go to the service as given (save_to as text).

    path: the output's path.
    pattern: a pattern that names outputs.
    save_to: where to put it locally, or None.
    required: marks the output as one that must be there.
    """
    path: Optional[str] = None
    pattern: Optional[str] = None
    save_to: Optional[Union[str, Path]] = None
    required: bool = False
    def __post_init__(self) -> None: ...

@dataclass
class Workspace:
    """What to mirror to the VM: a project root's tree, extra uploads, the outputs wanted.
    build_manifest turns it into a BuiltManifest.

    root: "auto" (the default) finds the project: the nearest directory at or above the
        current one that holds .git, pyproject.toml, setup.py, package.json, Cargo.toml or
        go.mod, else the current directory. None ships no tree (only the uploads); a str or
        Path names the root directory.
    uploads: extra files and directories (Upload records).
    outputs: "auto" (the default) sends no list and sets the manifest's auto_outputs, which
        leaves the outputs to the service; otherwise a list of Output records.
    ignore: your own ignore patterns, added to DEFAULT_IGNORE_PATTERNS and the root's
        .gitignore. Each is a shell-style wildcard (fnmatch, case-sensitive: *, ?, [seq],
        [!seq]; "*" and "?" also match "/") tried against the whole "/"-separated
        relative path and against each of its components, so "*.log" or "data" match at
        any depth. One trailing "/" is dropped ("env/" also matches a file named env);
        "build/**" matches every path that begins with the text "build". Unlike git's
        syntax there is no "!" negation (.gitignore's "!" lines are skipped) and no
        anchoring: a pattern that starts with "/" matches nothing.
    max_size_bytes: cap on the bytes of the walked trees (WorkspaceTooLargeError above it);
        None (the default) means no cap; pass DEFAULT_MAX_BYTES for a 5 GiB cap.
    workspace_root_on_vm: the workspace directory on the VM.
    """
    root: Optional[Union[str, Path]] = "auto"
    uploads: list[Upload] = ...
    outputs: Union[list[Output], str] = "auto"
    ignore: list[str] = ...
    max_size_bytes: Optional[int] = None
    workspace_root_on_vm: str = "/workspace"
    def has_inputs(self) -> bool: ...

@dataclass
class ManifestFile:
    """One file of a built manifest.

    relpath: its "/"-separated path inside the workspace; a file placed at an absolute path
        on the VM has "__mounts__/" followed by that path.
    sha256: the content hash (64 lower-case hex digits), which names its blob.
    size: its size in bytes.
    mode: its permission bits (st_mode & 0o777).
    local_path: the local file its content is read from.
    to: for a file of an Upload whose to starts with "/", its absolute path on the VM;
        else None.
    """
    relpath: str
    sha256: str
    size: int
    mode: int
    local_path: Path
    to: Optional[str] = None

@dataclass
class BuiltManifest:
    """What build_manifest made of a Workspace, and what upload_workspace sends.

    workspace_root: the workspace directory on the VM (Workspace.workspace_root_on_vm).
    files: the ManifestFile records in walk order; several may share one content hash.
    outputs: the Output records wanted; [] when auto_outputs.
    auto_outputs: whether Workspace.outputs was "auto" (the service picks the outputs).
    ignore: the Workspace's own ignore patterns only (not the defaults or .gitignore).
    total_size_bytes: the bytes of the walked trees (an Upload of a single file is not counted).
    """
    workspace_root: str
    files: list[ManifestFile]
    outputs: list[Output]
    auto_outputs: bool
    ignore: list[str]
    total_size_bytes: int
    def unique_blobs(self) -> dict[str, ManifestFile]: ...
    def to_manifest_dict(self) -> dict[str, Any]: ...

class WorkspaceTooLargeError(RuntimeError): ...

def _upload_journal_dir() -> Path: ...
def _read_journal_state(journal: Path) -> tuple[Optional[dict[str, Any]], list[dict[str, Any]]]: ...
def _sha256_file(path: Union[str, bytes, os.PathLike[str]]) -> tuple[str, int]: ...
def _stat_signature(st: os.stat_result) -> Optional[dict[str, int]]: ...
def _hash_cache_hit(cached: Optional[dict[str, Any]], sig: Optional[dict[str, int]]) -> Optional[str]: ...
def _hash_cache_dir() -> Path: ...
def _hash_cache_path(root: Optional[Path]) -> Path: ...
def _load_hash_cache(path: Path) -> dict[str, dict[str, Any]]: ...

def detect_project_root(start: Optional[Path] = None) -> Path: ...
def _normalize_pattern(pattern: str) -> tuple[str, bool]: ...
def matches_ignore(relpath: str, patterns: Iterable[str]) -> bool: ...
def load_gitignore(root: Path) -> list[str]: ...
def _walk_tree(root: Path, *, base_rel: str, ignore: list[str], follow_symlinks: bool,
               cap_bytes: Optional[int], accumulated: list[int]) -> Iterator[tuple[Path, str]]: ...
def _is_windows_absolute(s: str) -> bool: ...
def _scan_string_for_win_paths(text: str) -> list[str]: ...
def detect_windows_absolute_paths(*, func: Optional[Callable[..., Any]] = None,
                                  args: tuple[Any, ...] = (),
                                  kwargs: Optional[dict[str, Any]] = None,
                                  uploads: Optional[Iterable[Upload]] = None) -> list[tuple[str, str]]: ...
def warn_windows_absolute_paths(findings: list[tuple[str, str]], *, stream: Any = None) -> None: ...
def _resolve_manifest_files(pending: list[tuple[Path, str, Optional[str]]],
                            root: Optional[Path]) -> list[ManifestFile]: ...
def build_manifest(spec: Workspace, *, extra_ignore: Optional[Iterable[str]] = None) -> BuiltManifest: ...

def _sha256_to_checksum_b64(sha256_hex: str) -> Optional[str]: ...
def _sha256_region_b64(path: Union[str, bytes, os.PathLike[str]], offset: int, length: int) -> str: ...
def _is_transient_http(exc: Exception) -> bool: ...
def _is_expired_url(exc: Exception) -> bool: ...
def _sleep_backoff(attempt: int) -> None: ...
def _is_no_such_upload(exc: Exception) -> bool: ...

class WorkspaceClient:
    api_url: str
    api_key: str
    timeout: float
    progress: Optional[Callable[[int, int], None]]
    def __init__(self, api_url: str, api_key: str, *, timeout: float = 60.0,
                 progress: Optional[Callable[[int, int], None]] = None) -> None: ...
    def _transfer_http_client(self) -> httpx.Client: ...
    def _api_http_client(self) -> httpx.Client: ...
    def close(self) -> None: ...
    def __enter__(self) -> "WorkspaceClient": ...
    def __exit__(self, exc_type: Any = None, exc: Any = None, tb: Any = None) -> None: ...
    def _headers(self, content_type: str = "application/json") -> dict[str, str]: ...
    def post_manifest(self, job_id: str, manifest: dict[str, Any]) -> Optional[dict[str, Any]]: ...
    def complete_uploads(self, job_id: str) -> Optional[dict[str, Any]]: ...
    def upload_blob(self, put_url: str, path: Union[str, os.PathLike[str]], *,
                    sha256: Optional[str] = None) -> None: ...
    def upload_blob_single(self, put_url: str, path: Union[str, os.PathLike[str]], *,
                           checksum_b64: Optional[str] = None,
                           remint: Optional[Callable[[], Optional[str]]] = None) -> None: ...
    def presign_blobs(self, endpoint: str, shas: list[str]) -> Optional[dict[str, Any]]: ...
    def multipart_create(self, endpoint: str, sha: str) -> Optional[dict[str, Any]]: ...
    def multipart_presign_parts(self, endpoint: str, sha: str, upload_id: str, part_numbers: list[int],
                                checksums: Optional[dict[str, str]] = None) -> Optional[dict[str, str]]: ...
    def multipart_complete(self, endpoint: str, sha: str, upload_id: str,
                           parts: list[dict[str, Any]]) -> Optional[dict[str, Any]]: ...
    def multipart_abort(self, endpoint: str, sha: str, upload_id: str) -> None: ...
    def upload_blob_multipart(self, sha: str, path: Path, size: int, part_size: int, endpoints: dict[str, str], *,
                              checksum_parts: bool = False, concurrency: int = 1) -> None: ...
    def _multipart_attempt(self, sha: str, path: Path, size: int, part_size: int, endpoints: dict[str, str],
                           journal: Path, *, force_fresh: bool = False, checksum_parts: bool = False,
                           concurrency: int = 1) -> None: ...
    def _put_part_bytes(self, url: str, data: bytes, *, checksum_b64: Optional[str] = None,
                        remint: Optional[Callable[[], Optional[str]]] = None) -> str: ...
    def ack_outputs(self, job_id: str) -> None: ...
    def get_outputs_manifest(self, job_id: str) -> Optional[dict[str, Any]]: ...
    def download_artifact(self, get_url: str) -> bytes: ...
    def download_artifact_to_file(self, get_url: str, dest: Path, *,
                                  on_progress: Optional[Callable[[int], None]] = None) -> None: ...

def upload_workspace(job_id: str, built: BuiltManifest, client: WorkspaceClient, *,
                     on_file: Optional[Callable[[ManifestFile, int, int], None]] = None,
                     max_workers: int = 8) -> Optional[dict[str, Any]]: ...

def _extract_output_zip(zip_path: Path, target: Path) -> None: ...
def download_outputs(job_id: str, client: WorkspaceClient, *,
                     output_dir: Optional[Union[str, os.PathLike[str]]] = None,
                     on_file: Optional[Callable[[dict[str, Any], int, int], None]] = None,
                     max_workers: Optional[int] = None) -> list[Path]: ...
