# Lists or installs the pending Windows updates through the Windows Update
# Agent and prints one JSON object. Runs as the service account.
# MERIVANE_PATCH_MODE: "install" installs, anything else lists.
# MERIVANE_PATCH_IDS: install mode, comma-separated IDs from list mode.
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8

function Out-Result($obj) {
  $obj | ConvertTo-Json -Depth 5 -Compress
  exit 0
}

$svc = Get-CimInstance -ClassName Win32_Service -Filter "Name='wuauserv'"
if ($svc -and $svc.StartMode -eq 'Disabled') {
  Out-Result @{ error = 'the Windows Update service (wuauserv) is disabled, so no updates can be installed' }
}

$session = New-Object -ComObject Microsoft.Update.Session
$session.ClientApplicationID = 'Merivane'
$searcher = $session.CreateUpdateSearcher()
$network = @(0x80240438, 0x8024402c, 0x80244022, 0x8024401b, 0x80072ee2, 0x80072efd, 0x80072f8f, 0x80244007)
$result = $null
for ($attempt = 1; $attempt -le 3; $attempt++) {
  try {
    $result = $searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'")
    break
  } catch {
    $code = [uint32]($_.Exception.HResult -band 0xffffffff)
    if ($network -contains $code) {
      if ($attempt -lt 3) { Start-Sleep -Seconds 60; continue }
      Out-Result @{ error = ("Windows Update couldn't reach Microsoft's update servers (network error 0x{0:x8}); it tries again at the next run" -f $code) }
    }
    Out-Result @{ error = 'Windows Update search failed: ' + $_.Exception.Message }
  }
}

function Get-UpdateID($u) {
  if ($u.KBArticleIDs.Count -gt 0) { return 'KB' + $u.KBArticleIDs.Item(0) }
  return $u.Identity.UpdateID
}

function Test-Security($u) {
  foreach ($c in $u.Categories) {
    if (@('Security Updates', 'Critical Updates', 'Definition Updates') -contains $c.Name) { return $true }
  }
  return [bool]$u.MsrcSeverity
}

$updates = @()
foreach ($u in $result.Updates) {
  $skip = $false
  foreach ($c in $u.Categories) {
    if ($c.Name -eq 'Upgrades' -or $c.Name -eq 'Drivers') { $skip = $true }
  }
  if (-not $skip) { $updates += $u }
}

if ($env:MERIVANE_PATCH_MODE -ne 'install') {
  $pending = @()
  foreach ($u in $updates) {
    $pending += @{ title = $u.Title; id = (Get-UpdateID $u); security = (Test-Security $u) }
  }
  Out-Result @{ pending = $pending }
}

$wanted = @()
foreach ($id in ("$env:MERIVANE_PATCH_IDS" -split ',')) {
  $t = $id.Trim()
  if ($t) { $wanted += $t }
}

$installed = @(); $failed = @(); $needsUser = @(); $restart = $false
foreach ($u in $updates) {
  $id = Get-UpdateID $u
  if ($wanted -notcontains $id) { continue }
  $item = @{ title = $u.Title; id = $id; kind = 'os' }
  if ($u.InstallationBehavior.CanRequestUserInput) { $needsUser += $item; continue }
  try {
    if (-not $u.EulaAccepted) { $u.AcceptEula() }
    $one = New-Object -ComObject Microsoft.Update.UpdateColl
    [void]$one.Add($u)
    if (-not $u.IsDownloaded) {
      $dl = $session.CreateUpdateDownloader()
      $dl.Updates = $one
      $d = $dl.Download()
      if ($d.ResultCode -ne 2 -and $d.ResultCode -ne 3) {
        $item.error = 'download failed ' + $d.ResultCode
        $failed += $item
        continue
      }
    }
    $inst = $session.CreateUpdateInstaller()
    $inst.Updates = $one
    $r = $inst.Install()
    if ($r.ResultCode -eq 2 -or $r.ResultCode -eq 3) {
      $installed += $item
      if ($r.GetUpdateResult(0).RebootRequired) { $restart = $true }
    } else {
      $item.error = 'install failed ' + ('0x{0:x8}' -f [uint32]($r.GetUpdateResult(0).HResult -band 0xffffffff))
      $failed += $item
    }
  } catch {
    $item.error = $_.Exception.Message
    $failed += $item
  }
}
Out-Result @{ installed = $installed; failed = $failed; needs_user = $needsUser; remaining = 0; restart_pending = $restart }
